import { State, type DeviceStatistics } from '../../types';

export interface DeviceStatisticsRow {
  title: string;
  state: State;
  value: string;
}

export interface DeviceStatisticsAggregate {
  title: string;
  state: State;
  rows: DeviceStatisticsRow[];
}

/** A value's plain text form, or "Coming Soon" when there is none. */
export function valToString(value: unknown): string {
  if (value === undefined || value === null) return 'Coming Soon';
  return String(value);
}

// Both are numbers by the record's format; anything else is shown as its plain text.
const twoDecimals = (value: unknown) => (typeof value === 'number' ? value.toFixed(2) : value);
const whole = (value: unknown) => (typeof value === 'number' ? Math.round(value) : value);

const row = (title: string, value: string): DeviceStatisticsRow => ({ title, state: State.Good, value });

export function aggregateFromStats(stats: DeviceStatistics): DeviceStatisticsAggregate[] {
  return [
    {
      title: 'CPU',
      state: State.Good,
      rows: [
        row('CPU', valToString(stats.processorSpec)),
        row('CPU Usage', `${valToString(twoDecimals(stats.cpuUsage))}%`),
        row('CPU Temperature', valToString(stats.cpuTemperatureCelsius)),
      ],
    },
    { title: 'Disk', state: State.Good, rows: [row('Disk', valToString(stats.diskSpec))] },
    {
      title: 'Memory',
      state: State.Good,
      rows: [row('Memory', `${valToString(stats.memorySpec)} GB`), row('Memory Usage', `${valToString(stats.memoryUsage)}%`)],
    },
  ];
}

/** The two plain rows below the aggregates. */
export function plainRowsFromStats(stats: DeviceStatistics): DeviceStatisticsRow[] {
  return [
    row('Battery', `${valToString(stats.batteryLevel)}%`),
    row('Device Temperature', `${valToString(whole(stats.deviceTemperatureCelsius))}°C`),
  ];
}
