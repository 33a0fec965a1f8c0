import type { DeviceInformation, ProvisionedDevice } from '../types';

export interface AdvancedRow {
  label: string;
  value: string | null | undefined;
}

const withUnit = (value: string | null | undefined, unit: string) =>
  value === undefined || value === null || value === '' ? value : `${value}${unit}`;

/** The advanced section's four groups of rows, in order; a row without a value is left to `Row`. */
export function advancedGroups(info: DeviceInformation, version: string | undefined): AdvancedRow[][] {
  return [
    [
      { label: 'IP', value: info.ipAddress },
      { label: 'Gateway', value: info.gatewayAddress },
      { label: 'Primary DNS', value: info.primaryDnsServer },
      { label: 'Secondary DNS', value: info.secondaryDnsServer },
      { label: 'ISP Name', value: info.isp },
      { label: 'Public IP', value: info.publicIpAddress },
    ],
    [
      { label: 'Computer Name', value: info.computerName },
      { label: 'OS version', value: info.osVersion },
    ],
    [
      { label: 'SSID', value: info.ssid },
      { label: 'BSSID', value: info.apMac },
      { label: 'Signal', value: withUnit(info.signal, ' dBm') },
      { label: 'Channel', value: info.channel },
      { label: 'Band', value: withUnit(info.band, ' GHz') },
      { label: 'PHY Mode', value: info.phyMode },
      { label: 'Security', value: info.security },
      { label: 'MCS index', value: info.mcsIndex },
      { label: 'Wi-Fi MAC Address', value: info.macAddress },
    ],
    [
      { label: 'Zeruz Identifier', value: info.deviceUid },
      { label: 'Zeruz Version', value: version },
      { label: 'Build Environment', value: info.buildEnvironment },
      { label: 'Backend Environment', value: info.backendEnvironment },
    ],
  ];
}

/**
 * The text "Copy Data to Clipboard" writes: the version, the record exactly as received and the
 * provisioned device, each left out while it is not known.
 */
export function clipboardText(
  version: string | undefined,
  info: DeviceInformation | undefined,
  device: ProvisionedDevice | undefined,
): string {
  return JSON.stringify(
    {
      ...(version !== undefined ? { appVersion: version } : {}),
      ...(info !== undefined ? { deviceInformation: info } : {}),
      ...(device !== undefined ? { provisioningInformation: device } : {}),
    },
    null,
    2,
  );
}
