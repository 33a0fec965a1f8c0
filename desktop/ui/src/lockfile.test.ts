// The committed lock names packages, versions and integrity hashes only: which registry serves them
// is the machine's npm configuration.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';

test('the lock records no registry address', () => {
  const text = readFileSync(resolve(__dirname, '../package-lock.json'), 'utf8');
  const lock = JSON.parse(text) as { packages: Record<string, { resolved?: string; integrity?: string }> };
  const entries = Object.entries(lock.packages).filter(([path]) => path !== '');
  expect(entries.length).toBeGreaterThan(0);
  expect(entries.filter(([, e]) => e.resolved !== undefined).map(([p]) => p)).toEqual([]);
  expect(entries.filter(([, e]) => e.integrity === undefined).map(([p]) => p)).toEqual([]);
  expect(text).not.toMatch(/registry\.|\/-\/[^"]+\.tgz/);
});
