import { describe, expect, test } from 'vitest';
import { isProvisioningError, parseDeviceStatistics, parseMessageKind, withKind, withoutKind } from './messages';

describe('message payloads', () => {
  test.each([
    ['{"message":9}', 9],
    ['{"message":0}', 0],
    ['{"message":-1}', -1],
    ['not json', undefined],
    ['', undefined],
    ['{"message":"9"}', undefined],
    ['[9]', undefined],
    ['null', undefined],
    [{ message: 9 }, undefined], // only text holding JSON is the messenger's form
  ])('%j gives %s', (payload, kind) => expect(parseMessageKind(payload)).toBe(kind));

  test('device statistics come as text holding an object', () => {
    expect(parseDeviceStatistics('{"cpuUsage":7}')).toEqual({ cpuUsage: 7 });
    expect(parseDeviceStatistics('{bad')).toBeUndefined();
    expect(parseDeviceStatistics('[1]')).toBeUndefined();
  });
});

describe('ordered sets', () => {
  test('a kind keeps the place of its first report; a re-report is a new, equal set', () => {
    const a = withKind(withKind(withKind(new Set<number>(), 3), 1), 3);
    expect([...a]).toEqual([3, 1]);
    const again = withKind(a, 1);
    expect(again).not.toBe(a);
    expect([...again]).toEqual([3, 1]);
  });

  test('resolved and reported again goes to the end', () => {
    const s = withKind(withoutKind(withKind(withKind(new Set<number>(), 3), 1), 3), 3);
    expect([...s]).toEqual([1, 3]);
  });

  test('resolving an absent kind keeps the very same set (nothing is stored)', () => {
    const s = withKind(new Set<number>(), 2);
    expect(withoutKind(s, 5)).toBe(s);
    const without = withoutKind(s, 2);
    expect(without).not.toBe(s);
    expect([...without]).toEqual([]);
    expect([...s]).toEqual([2]);
  });
});

test.each([
  [0, false],
  [1, true],
  [2, true],
  [3, true],
  [4, false],
  [7, true],
  [8, false],
  [9, false],
  [10, true],
  [13, false],
])('provisioning error %i: %s', (kind, yes) => expect(isProvisioningError(kind)).toBe(yes));
