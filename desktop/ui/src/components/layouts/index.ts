export { AppContainer } from './AppContainer';
export { DeviceStatisticsContent as DeviceStatistics, useStateColor } from './DeviceStatisticsContent';
export { Errors, FatalErrors, hasFatalError, LocationServicesDisabledError } from './Errors';
export { Warnings } from './Warnings';
