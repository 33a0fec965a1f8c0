import { describe, expect, test } from 'vitest';
import { partPosition, eyeFactor, mouthFactor } from '../components/base/AnimatedSmiley';
import { reportingOptions } from './error';
import { parseAttributions } from './resources';

const bytes = (s: string) => new TextEncoder().encode(s);

describe('attribution file', () => {
  test('entries in file order, optional members kept only as texts', () => {
    expect(
      parseAttributions(bytes('[{"name":"a","version":"1","website":"https://a.example","licenses":"MIT"},{"name":"b","licenses":"x\\ny","version":3}]')),
    ).toEqual([
      { name: 'a', version: '1', website: 'https://a.example', licenses: 'MIT' },
      { name: 'b', licenses: 'x\ny' },
    ]);
  });
  test('entries without a name or licence text are left out', () => {
    expect(parseAttributions(bytes('[{"name":"a"},{"licenses":"MIT"},null,5,{"name":"ok","licenses":"MIT"}]'))).toEqual([
      { name: 'ok', licenses: 'MIT' },
    ]);
  });
  test.each([['{"name":"a"}'], ['not json'], ['']])('%j is refused', (text) => expect(() => parseAttributions(bytes(text))).toThrow());
  test('bytes that are not UTF-8 are refused', () => expect(() => parseAttributions(new Uint8Array([0x5b, 0xff, 0x5d]))).toThrow());
  test('UTF-8 text is decoded', () =>
    expect(parseAttributions(bytes('[{"name":"Łódź","licenses":"©"}]'))).toEqual([{ name: 'Łódź', licenses: '©' }]));
});

describe('error reporting options', () => {
  const dsn = 'http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1';
  test.each([
    [{ production: false, dsn, environment: '', version: '1.42.0' }, undefined],
    [{ production: true, dsn: '', environment: '', version: '1.42.0' }, undefined],
    [{ production: true, dsn, environment: '', version: '1.42.0' }, { dsn, release: 'qev-agent@1.42.0' }],
    [{ production: true, dsn, environment: 'staging', version: '2.0.0' }, { dsn, release: 'qev-agent@2.0.0', environment: 'staging' }],
  ])('%j', (settings, options) => expect(reportingOptions(settings)).toEqual(options));
});

describe('smiley geometry', () => {
  const centre = { x: 100, y: 200 };
  test('eyes start centred', () => {
    expect(partPosition(centre, centre, { x: -17, y: -17 }, eyeFactor)).toEqual({ left: 34, top: 38 });
    expect(partPosition(centre, centre, { x: 17, y: -17 }, eyeFactor)).toEqual({ left: 68, top: 38 });
  });
  test('parts follow the pointer by their factor, unbounded', () => {
    const p = partPosition({ x: 100 + 420, y: 200 - 42 }, centre, { x: -17, y: -17 }, eyeFactor);
    expect(p.left).toBeCloseTo(34 + 10 * Math.PI);
    expect(p.top).toBeCloseTo(38 - Math.PI);
    const m = partPosition({ x: 100 + 42, y: 200 }, centre, { x: -50, y: 5 }, mouthFactor);
    expect(m.left).toBeCloseTo(1 + Math.PI * Math.SQRT1_2);
    expect(m.top).toBe(60);
  });
});
