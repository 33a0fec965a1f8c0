import { WarningMessageType, type WarningKind } from '../../types';

export const noTestConfig = 'No test configuration found for this device';
export const networkNotConfigured = 'Current network not configured for testing';
export const testingDisabled = 'Testing is disabled for this device';
export const ethernetWithDot1xAuth =
  '802.1x configuration detected. The agent will not run tests while connected via Ethernet.';
export const unknownWarning = 'Unknown warning';

const texts: ReadonlyMap<WarningKind, string> = new Map([
  [WarningMessageType.NO_TEST_CONFIG, noTestConfig],
  [WarningMessageType.NETWORK_NOT_CONFIGURED, networkNotConfigured],
  [WarningMessageType.TESTING_DISABLED, testingDisabled],
  [WarningMessageType.ETHERNET_WITH_DOT1X_AUTH, ethernetWithDot1xAuth],
]);

export const resolveWarningString = (kind: WarningKind): string => texts.get(kind) ?? unknownWarning;
