import { describe, expect, test } from 'vitest';
import { aggregateFromStats, plainRowsFromStats, valToString } from './deviceStatistics';
import type { DeviceStatistics } from '../../types';

test.each([
  [undefined, 'Coming Soon'],
  [null, 'Coming Soon'],
  [0, '0'],
  [16, '16'],
  [12.5, '12.5'],
  ['Intel i7', 'Intel i7'],
  ['', ''],
])('valToString(%j) is %j', (v, text) => expect(valToString(v)).toBe(text));

const values = (stats: DeviceStatistics) => ({
  ...Object.fromEntries(aggregateFromStats(stats).flatMap((a) => a.rows.map((r) => [r.title, r.value]))),
  ...Object.fromEntries(plainRowsFromStats(stats).map((r) => [r.title, r.value])),
});

describe('aggregates', () => {
  test.each<[DeviceStatistics, Record<string, string>]>([
    [{ cpuUsage: 7 }, { 'CPU Usage': '7.00%' }],
    [{ cpuUsage: 12.3456 }, { 'CPU Usage': '12.35%' }],
    [{ deviceTemperatureCelsius: 41.6 }, { 'Device Temperature': '42°C' }],
    [{ memorySpec: 16 }, { Memory: '16 GB' }],
    [{ cpuTemperatureCelsius: 55 }, { 'CPU Temperature': '55' }],
    [{ batteryLevel: 80 }, { Battery: '80%' }],
    [{ memoryUsage: '61' }, { 'Memory Usage': '61%' }],
    [{ processorSpec: 'Ryzen 7', diskSpec: '512 GB SSD' }, { CPU: 'Ryzen 7', Disk: '512 GB SSD' }],
    [{ cpuUsage: null }, { 'CPU Usage': 'Coming Soon%' }],
  ])('%j', (stats, expected) => expect(values(stats)).toMatchObject(expected));

  test('an empty record still gives every row, with "Coming Soon"', () => {
    expect(values({})).toEqual({
      CPU: 'Coming Soon',
      'CPU Usage': 'Coming Soon%',
      'CPU Temperature': 'Coming Soon',
      Disk: 'Coming Soon',
      Memory: 'Coming Soon GB',
      'Memory Usage': 'Coming Soon%',
      Battery: 'Coming Soon%',
      'Device Temperature': 'Coming Soon°C',
    });
    const aggregates = aggregateFromStats({});
    expect(aggregates.map((a) => a.title)).toEqual(['CPU', 'Disk', 'Memory']);
    expect(new Set([...aggregates.map((a) => a.state), ...aggregates.flatMap((a) => a.rows.map((r) => r.state))])).toEqual(
      new Set(['good']),
    );
  });
});
