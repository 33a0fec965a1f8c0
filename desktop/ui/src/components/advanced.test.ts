import { describe, expect, test } from 'vitest';
import { advancedGroups, clipboardText } from './advanced';
import type { DeviceInformation, ProvisionedDevice } from '../types';

const empty: DeviceInformation = {
  ipAddress: null, macAddress: null, gatewayAddress: null, primaryDnsServer: null, secondaryDnsServer: null,
  publicIpAddress: null, isp: null, computerName: null, osVersion: null, ssid: null, signal: null, phyMode: null,
  security: null, mcsIndex: null, channel: null, buildEnvironment: null, backendEnvironment: null, deviceUid: null,
  band: null, apMac: null,
};

/** The rows `Row` would show: those with a value. */
const shown = (info: DeviceInformation, version?: string) =>
  advancedGroups(info, version).map((g) => g.filter((r) => r.value !== null && r.value !== undefined && r.value !== '').map((r) => `${r.label}: ${r.value}`));

describe('advanced rows', () => {
  test('only an SSID and a signal', () => {
    expect(shown({ ...empty, ssid: 'Office', signal: '-61' }, '1.42.0')).toEqual([
      [], [], ['SSID: Office', 'Signal: -61 dBm'], ['Zeruz Version: 1.42.0'],
    ]);
  });

  test.each<[Partial<DeviceInformation>, string[]]>([
    [{ band: '2.4' }, ['Band: 2.4 GHz']],
    [{ band: '' }, []],
    [{ signal: null }, []],
    [{ backendEnvironment: 'Staging' }, ['Backend Environment: Staging']],
    [{ buildEnvironment: 'dev' }, ['Build Environment: dev']],
    [{ apMac: '02:11:22:33:44:55', macAddress: '02:00:00:aa:bb:cc' }, ['BSSID: 02:11:22:33:44:55', 'Wi-Fi MAC Address: 02:00:00:aa:bb:cc']],
    [{ primaryDnsServer: '192.0.2.53', secondaryDnsServer: '192.0.2.54' }, ['Primary DNS: 192.0.2.53', 'Secondary DNS: 192.0.2.54']],
  ])('%j', (fields, rows) => expect(shown({ ...empty, ...fields }).flat()).toEqual(rows));

  test('every label in its group, in order', () => {
    expect(advancedGroups(empty, 'v').map((g) => g.map((r) => r.label))).toEqual([
      ['IP', 'Gateway', 'Primary DNS', 'Secondary DNS', 'ISP Name', 'Public IP'],
      ['Computer Name', 'OS version'],
      ['SSID', 'BSSID', 'Signal', 'Channel', 'Band', 'PHY Mode', 'Security', 'MCS index', 'Wi-Fi MAC Address'],
      ['Zeruz Identifier', 'Zeruz Version', 'Build Environment', 'Backend Environment'],
    ]);
  });
});

describe('clipboard text', () => {
  const device: ProvisionedDevice = { customer_name: 'Acme', customer_uid: 'c', uid: 'u', sensor_gateway_url: 'g' };
  test('all three members in order, two-space indent, null members kept', () => {
    const text = clipboardText('1.42.0', { ...empty, ssid: 'Office' }, device);
    expect(Object.keys(JSON.parse(text))).toEqual(['appVersion', 'deviceInformation', 'provisioningInformation']);
    expect(JSON.parse(text).deviceInformation).toEqual({ ...empty, ssid: 'Office' });
    expect(text).toBe(JSON.stringify({ appVersion: '1.42.0', deviceInformation: { ...empty, ssid: 'Office' }, provisioningInformation: device }, null, 2));
  });
  test.each<[string | undefined, ProvisionedDevice | undefined, string[]]>([
    ['1.42.0', undefined, ['appVersion', 'deviceInformation']],
    [undefined, device, ['deviceInformation', 'provisioningInformation']],
    [undefined, undefined, ['deviceInformation']],
  ])('version %s, device %j', (version, dev, keys) => expect(Object.keys(JSON.parse(clipboardText(version, empty, dev)))).toEqual(keys));
});
