// The browser error-report client, in a build whose report address points at a local fake ingest.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { build as viteBuild } from 'vite';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { device, launchChromium, mainFixture, open, outputDir, uiDir, type View } from './harness';
import { fakeIngest, policyText, policyWithIngest, serveDist, type Envelope, type Running } from './server';

let browser: Browser;
let ingest: Running & { envelopes: Envelope[] };
let server: Running;

beforeAll(async () => {
  ingest = await fakeIngest();
  const dist = resolve(outputDir, 'dist-reporting');
  mkdirSync(dist, { recursive: true });
  const saved = { ...process.env };
  const port = new URL(ingest.url).port;
  process.env.TARNWICK_ERROR_REPORT_DSN = `http://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/42`;
  process.env.TARNWICK_RELEASE_VERSION = '1.42.0';
  process.env.TARNWICK_ENVIRONMENT = 'staging';
  // The test runner's own NODE_ENV would make a development build.
  process.env.NODE_ENV = 'production';
  try {
    await viteBuild({ mode: 'production', root: uiDir, configFile: resolve(uiDir, 'vite.config.ts'), logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });
  } finally {
    process.env = saved;
  }
  browser = await launchChromium();
  // A failure in a script of the page's own origin (one from an evaluated snippet would reach the
  // client only as a muted "Script error.", which it drops).
  server = await serveDist(dist, policyWithIngest(policyText(), ingest.url), {
    '/throw.js': 'setTimeout(() => { throw new Error(document.currentScript?.dataset.message ?? window.__failMessage); }, 300);',
  });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await ingest?.close();
});

async function fail(view: View, message: string) {
  await view.page.evaluate((m) => ((window as unknown as { __failMessage: string }).__failMessage = m), message);
  await view.page.addScriptTag({ url: `${server.url}/throw.js` });
}

const events = () => ingest.envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'event').map((i) => i.payload as Record<string, unknown>));

test('an error in the page reaches the ingest with release, environment, and once a device is known its user and tags', async () => {
  const view = await open(browser, server.url, mainFixture({}, { get_provisioned_device: { ok: device } }));
  await fail(view, 'front-end failure for the report test');
  await expect.poll(events, { timeout: 20_000 }).toHaveLength(1);
  const event = events()[0];
  expect(event.release).toBe('qev-agent@1.42.0');
  expect(event.environment).toBe('staging');
  expect(event.user).toEqual({ id: device.uid });
  expect(event.tags).toEqual({ device_uid: device.uid, customer_uid: device.customer_uid, sensor_gateway_url: device.sensor_gateway_url });
  expect(JSON.stringify(event.exception)).toContain('front-end failure for the report test');
  // To the project and with the public key of the build's address.
  const sent = new URL(ingest.envelopes.find((e) => e.items.some((i) => i.header.type === 'event'))!.url, ingest.url);
  expect(sent.pathname).toBe('/api/42/envelope/');
  expect(sent.searchParams.get('sentry_key')).toBe('0123456789abcdef0123456789abcdef');
  // The report went out under the page's policy: no connection was refused.
  expect(view.console.filter((m) => /Content Security Policy/.test(m.text))).toEqual([]);
  await view.close();
});

test('without a known device the report has no user and no device tags', async () => {
  const before = events().length;
  const view = await open(browser, server.url, mainFixture());
  await fail(view, 'second failure');
  await expect.poll(() => events().length, { timeout: 20_000 }).toBe(before + 1);
  const event = events().at(-1)!;
  expect(event.user).toBeUndefined();
  expect(event.tags ?? {}).toEqual({});
  await view.close();
});
