export { useCustomLogo } from './useCustomLogo';
export { useDesktopEventListeners } from './useDesktopEventListeners';
export { useDeviceInformation } from './useDeviceInformation';
export { usePreferences } from './usePreferences';
export { useProvisionedDevice } from './useProvisionedDevice';
export { isProvisioningError } from './messages';
