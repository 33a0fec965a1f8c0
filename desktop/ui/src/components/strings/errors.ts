import { ErrorMessageType, type ErrorKind } from '../../types';

export const unspecified = 'An error occurred please contact support';
export const macAddressUnretrievable = 'Failed to retrieve device MAC address';
export const invalidProvisioningToken = 'Invalid provisioning token provided';
export const failedToProvisionDevice = 'Failed to provision device';
export const failedToRetrieveTestConfig = 'Failed to retrieve test config';
export const failedToUploadTestResults = 'Failed to upload test results';
export const gatewayUnreachable = 'Unable to contact the QEV Cloud Platform';
export const vornhelmNotInstalled = 'Installation corrupted, please reinstall the agent';
export const locationServicesDisabled = 'Location services are disabled';
export const systemTimeOutOfSync = 'System time is out of sync';
export const notConnectedToNetwork = 'No network connection';
export const globalTradeRestriction =
  'You are not authorized to access the application. Please contact the support team for further assistance.';
export const installFailed = 'An error occurred during installation.';

const texts: ReadonlyMap<ErrorKind, string> = new Map([
  [ErrorMessageType.UNSPECIFIED, unspecified],
  [ErrorMessageType.MAC_ADDRESS_UNRETRIEVABLE, macAddressUnretrievable],
  [ErrorMessageType.INVALID_PROVISIONING_TOKEN, invalidProvisioningToken],
  [ErrorMessageType.UNABLE_TO_PROVISION_DEVICE, failedToProvisionDevice],
  [ErrorMessageType.UNABLE_TO_RETRIEVE_CONFIG, failedToRetrieveTestConfig],
  [ErrorMessageType.UNABLE_TO_UPLOAD_RESULTS, failedToUploadTestResults],
  [ErrorMessageType.DEVICE_GATEWAY_UNREACHABLE, gatewayUnreachable],
  [ErrorMessageType.VORNHELM_NOT_INSTALLED, vornhelmNotInstalled],
  [ErrorMessageType.LOCATION_SERVICES_DISABLED, locationServicesDisabled],
  [ErrorMessageType.SYSTEM_TIME_OUT_OF_SYNC, systemTimeOutOfSync],
  [ErrorMessageType.NOT_CONNECTED_TO_NETWORK, notConnectedToNetwork],
  [ErrorMessageType.GLOBAL_TRADE_RESTRICTION, globalTradeRestriction],
  [ErrorMessageType.INSTALLATION_FAILED, installFailed],
]);

/** The text shown for an error kind; a kind without one of its own shows `unspecified`. */
export const resolveErrorString = (kind: ErrorKind): string => texts.get(kind) ?? unspecified;
