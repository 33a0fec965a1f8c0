// Records as the desktop program sends them; member names exactly as they arrive.

export enum State {
  Offline = 'offline',
  Good = 'good',
  Warning = 'warning',
  Error = 'error',
  NotTested = 'not_tested',
  Tested = 'tested',
  TestPending = 'test_pending',
  PartiallyTested = 'partially_tested',
}

export interface TestResult {
  service_uid: string;
  service_title: string;
  service_category: string;
  state: string;
  state_description: string;
}

export interface ProvisionedDevice {
  customer_name: string;
  customer_uid: string;
  uid: string;
  sensor_gateway_url: string;
}

export interface Preferences {
  showAdvancedSection: boolean;
  customLogoUrl: string | null;
}

export interface DeviceInformation {
  ipAddress: string | null;
  macAddress: string | null;
  gatewayAddress: string | null;
  primaryDnsServer: string | null;
  secondaryDnsServer: string | null;
  publicIpAddress: string | null;
  isp: string | null;
  computerName: string | null;
  osVersion: string | null;
  ssid: string | null;
  signal: string | null;
  phyMode: string | null;
  security: string | null;
  mcsIndex: string | null;
  channel: string | null;
  buildEnvironment: string | null;
  backendEnvironment: string | null;
  deviceUid: string | null;
  band: string | null;
  apMac: string | null;
}

/** Every member may be missing or null; the unmarked ones are shown in their plain text form. */
export interface DeviceStatistics {
  processorSpec?: string | number | null;
  cpuUsage?: number | null;
  cpuTemperatureCelsius?: string | number | null;
  diskSpec?: string | number | null;
  memorySpec?: string | number | null;
  memoryUsage?: string | number | null;
  batteryLevel?: string | number | null;
  deviceTemperatureCelsius?: number | null;
}

/** A number of `ErrorMessage.MessageType`. */
export type ErrorKind = number;
/** A number of `WarningMessage.MessageType`. */
export type WarningKind = number;

export interface Attribution {
  name: string;
  version?: string;
  website?: string;
  licenses: string;
}

/** `ErrorMessage.MessageType`, as numbers (6 is not assigned). */
export enum ErrorMessageType {
  UNRECOGNIZED = -1,
  UNSPECIFIED = 0,
  MAC_ADDRESS_UNRETRIEVABLE = 1,
  INVALID_PROVISIONING_TOKEN = 2,
  UNABLE_TO_PROVISION_DEVICE = 3,
  UNABLE_TO_RETRIEVE_CONFIG = 4,
  UNABLE_TO_UPLOAD_RESULTS = 5,
  DEVICE_GATEWAY_UNREACHABLE = 7,
  VORNHELM_NOT_INSTALLED = 8,
  LOCATION_SERVICES_DISABLED = 9,
  SYSTEM_TIME_OUT_OF_SYNC = 10,
  NOT_CONNECTED_TO_NETWORK = 11,
  GLOBAL_TRADE_RESTRICTION = 12,
  INSTALLATION_FAILED = 13,
}

/** `WarningMessage.MessageType`, as numbers (2 is not assigned). */
export enum WarningMessageType {
  NO_TEST_CONFIG = 0,
  NETWORK_NOT_CONFIGURED = 1,
  TESTING_DISABLED = 3,
  ETHERNET_WITH_DOT1X_AUTH = 4,
}
