import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { grants, installFakeBridge, type Answer, type Fixture, type Recorded } from './fakeBridge';

export const uiDir = fileURLToPath(new URL('../..', import.meta.url));

/** The production build under test: the CMake build's, or `npm run build`'s. */
export const distDir = process.env.UI_DIST_DIR ?? resolve(uiDir, 'dist');
/** Screenshots and other output go to the build folder. */
export const outputDir = process.env.UI_OUTPUT_DIR ?? resolve(uiDir, 'test-output');

export function screenshotPath(name: string): string {
  const dir = resolve(outputDir, 'screenshots');
  mkdirSync(dir, { recursive: true });
  return resolve(dir, `${name}.png`);
}

/** Debian's Chromium from PATH: never a browser download. */
export function launchChromium(): Promise<Browser> {
  const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
}

export const device = {
  customer_name: 'Acme Ltd',
  customer_uid: '8d2c4f0e-7a51-4c7b-9d1e-2f3a4b5c6d7e',
  uid: '3f0e9b2a-1c4d-4e5f-8a6b-7c8d9e0f1a2b',
  sensor_gateway_url: 'https://gateway.staging.example.invalid',
};

export const deviceInformation = {
  ipAddress: '192.0.2.10',
  macAddress: '02:00:00:aa:bb:cc',
  gatewayAddress: '192.0.2.1',
  primaryDnsServer: '192.0.2.53',
  secondaryDnsServer: null,
  publicIpAddress: '198.51.100.7',
  isp: 'Example ISP',
  computerName: 'workstation-7',
  osVersion: 'Debian GNU/Linux 12',
  ssid: 'Office',
  signal: '-61',
  phyMode: '802.11ax',
  security: 'WPA2-Personal',
  mcsIndex: '9',
  channel: '36',
  buildEnvironment: null,
  backendEnvironment: 'Staging',
  deviceUid: '3f0e9b2a-1c4d-4e5f-8a6b-7c8d9e0f1a2b',
  band: '5',
  apMac: '02:11:22:33:44:55',
};

/** A main window whose desktop has no device yet and answers the rest. */
export function mainFixture(overrides: Partial<Fixture> = {}, commands: Record<string, Answer> = {}): Fixture {
  return {
    label: 'main',
    version: { ok: '1.42.0' },
    ...overrides,
    commands: {
      get_provisioned_device: { err: 'Could not get provisioned device from secrets' },
      get_preferences: { ok: { showAdvancedSection: true, customLogoUrl: null } },
      get_custom_logo: { ok: null },
      get_device_ui_information: { ok: deviceInformation },
      open_location_settings: { ok: null },
      ...commands,
    },
  };
}

export class View {
  readonly console: { type: string; text: string }[] = [];
  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
  ) {
    page.on('console', (m) => this.console.push({ type: m.type(), text: m.text() }));
    page.on('pageerror', (e) => this.console.push({ type: 'pageerror', text: String(e) }));
  }

  recorded(): Promise<Recorded> {
    return this.page.evaluate(() => (window as unknown as { __fake: { recorded: Recorded } }).__fake.recorded);
  }

  /** Emits an event from the desktop's side to every listener of that name. */
  emit(name: string, payload: unknown): Promise<void> {
    return this.page.evaluate(
      ([n, p]) => (window as unknown as { __fake: { emit(n: string, p: unknown): void } }).__fake.emit(n, p),
      [name, payload] as const,
    );
  }

  /** A message of the front-end messenger: text holding JSON. */
  message(name: string, kind: number): Promise<void> {
    return this.emit(name, JSON.stringify({ message: kind }));
  }

  release(key: string, outcome: Answer): Promise<number> {
    return this.page.evaluate(
      ([k, o]) => (window as unknown as { __fake: { release(k: string, o: Answer): number } }).__fake.release(k, o),
      [key, outcome] as const,
    );
  }

  async calls(name: string): Promise<number> {
    return (await this.recorded()).calls.filter((c) => c.name === name).length;
  }

  async lastSize(): Promise<number[] | undefined> {
    const ops = (await this.recorded()).windowOps.filter((o) => o[0] === 'setSize');
    return ops.at(-1)?.slice(1) as number[] | undefined;
  }

  errors(): string[] {
    return this.console.filter((m) => m.type === 'error' || m.type === 'pageerror').map((m) => m.text);
  }

  close(): Promise<void> {
    return this.context.close();
  }
}

/**
 * Opens the build at `route` with a fake bridge. The main window's view is ready once it has
 * emitted "app-live": as the messenger does, tests send events only after it.
 */
export async function open(browser: Browser, baseUrl: string, fixture: Fixture, route = '/'): Promise<View> {
  const context = await browser.newContext({ viewport: { width: 380, height: 600 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  const page = await context.newPage();
  await page.addInitScript(installFakeBridge, { fixture, grants });
  const view = new View(context, page);
  await page.goto(`${baseUrl}/#${route}`);
  if (route === '/') {
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { recorded: Recorded } }).__fake.recorded.emitted.some((e) => e.name === 'app-live'),
    );
  } else {
    // Mounted, and its effects (key handler, size observer) run: they follow the first paint.
    await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
  }
  return view;
}

import { afterAll, beforeAll } from 'vitest';
import { policyText, serveDist, type Running } from './server';

/** One Chromium and one static server of the production build for a test file. */
export function useBuild(policy: () => string = policyText) {
  const env = {} as { browser: Browser; server: Running };
  beforeAll(async () => {
    env.browser = await launchChromium();
    env.server = await serveDist(distDir, policy());
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return {
    open: (fixture: Fixture, route = '/') => open(env.browser, env.server.url, fixture, route),
    get url() {
      return env.server.url;
    },
  };
}

/** The visible text of the application and of any open dialog. */
export async function shownText(view: View): Promise<string> {
  return view.page.locator('body').innerText();
}
