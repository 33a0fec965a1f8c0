// Header, footer, the Advanced dialog and its clipboard text.
import { describe, expect, test } from 'vitest';
import { device, deviceInformation, mainFixture, screenshotPath, shownText, useBuild, type View } from './harness';

const build = useBuild();

// A 2 × 1 PNG, as the desktop hands a custom logo over: a data URL.
const pngDataUrl =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8Dwn4GBgQEAEf8C/qgWv8UAAAAASUVORK5CYII=';

const dialogLines = async (view: View) =>
  (await view.page.getByRole('dialog').innerText()).split('\n').map((l) => l.trim()).filter((l) => l !== '');

const openAdvanced = async (view: View) => {
  await view.page.getByRole('button', { name: 'Advanced' }).click();
  await view.page.getByRole('dialog').waitFor();
};

describe('header', () => {
  test.each<[string, string, { ok: unknown } | { err: unknown }]>([
    ['no custom logo', 'product', { ok: null }],
    ['a failed request', 'product', { err: 'Failed to get the custom logo' }],
    ['a non-text answer', 'product', { ok: 42 }],
    ['a custom logo', 'custom', { ok: pngDataUrl }],
  ])('%s: the %s logo, asked once', async (_name, which, answer) => {
    const view = await build.open(mainFixture({}, { get_custom_logo: answer }));
    const shown = async () => {
      if ((await view.page.getByTestId('product-logo').count()) === 1) return 'product';
      const img = view.page.getByRole('img', { name: 'Logo' });
      if ((await img.count()) === 1 && (await img.getAttribute('src')) === pngDataUrl) return 'custom';
      return 'none';
    };
    await expect.poll(shown).toBe(which);
    if (which === 'custom') {
      const box = await view.page.getByRole('img', { name: 'Logo' }).boundingBox();
      expect([box?.height, box?.width]).toEqual([24, 48]); // 24 high, width to scale (at most 151)
    }
    await view.message('runtime_error', 11);
    await view.page.waitForTimeout(100);
    expect(await view.calls('get_custom_logo')).toBe(1);
    await view.close();
  });

  test('the close cross hides the window', async () => {
    const view = await build.open(mainFixture());
    await view.page.getByTestId('header-close').click();
    await expect.poll(async () => (await view.recorded()).windowOps.filter((o) => o[0] !== 'setSize')).toEqual([['hide']]);
    await view.close();
  });
});

describe('footer', () => {
  test.each<[string, { ok: unknown } | { err: unknown }, boolean]>([
    ['shown when allowed', { ok: { showAdvancedSection: true, customLogoUrl: null } }, true],
    ['gone, space and all, when not', { ok: { showAdvancedSection: false, customLogoUrl: 'https://logo.example.invalid/a.png' } }, false],
    ['kept when the preferences cannot be read', { err: 'Unable to fetch system preferences' }, true],
  ])('%s', async (_name, answer, shown) => {
    const view = await build.open(mainFixture({}, { get_preferences: answer }));
    await view.page.waitForTimeout(200);
    expect(await view.page.getByTestId('footer').count()).toBe(shown ? 1 : 0);
    expect(await view.page.getByRole('button', { name: 'Advanced' }).count()).toBe(shown ? 1 : 0);
    await view.close();
  });
});

describe('Advanced dialog', () => {
  test('rows of the record in their groups; the clipboard text with all three members', async () => {
    const view = await build.open(mainFixture({}, { get_provisioned_device: { ok: device } }));
    await openAdvanced(view);
    await expect.poll(() => dialogLines(view)).toEqual([
      'Advanced',
      'IP: 192.0.2.10',
      'Gateway: 192.0.2.1',
      'Primary DNS: 192.0.2.53',
      'ISP Name: Example ISP',
      'Public IP: 198.51.100.7',
      'Computer Name: workstation-7',
      'OS version: Debian GNU/Linux 12',
      'SSID: Office',
      'BSSID: 02:11:22:33:44:55',
      'Signal: -61 dBm',
      'Channel: 36',
      'Band: 5 GHz',
      'PHY Mode: 802.11ax',
      'Security: WPA2-Personal',
      'MCS index: 9',
      'Wi-Fi MAC Address: 02:00:00:aa:bb:cc',
      'Zeruz Identifier: 3f0e9b2a-1c4d-4e5f-8a6b-7c8d9e0f1a2b',
      'Zeruz Version: 1.42.0',
      'Backend Environment: Staging',
      'Copy Data to Clipboard',
    ]);
    await view.page.screenshot({ path: screenshotPath('advanced-dialog'), fullPage: true });
    await view.page.getByRole('button', { name: 'Copy Data to Clipboard' }).click();
    const clipboard = await view.page.evaluate(() => navigator.clipboard.readText());
    expect(clipboard).toBe(JSON.stringify({ appVersion: '1.42.0', deviceInformation, provisioningInformation: device }, null, 2));
    await view.close();
  });

  test('no device known and no version: the text holds only the record', async () => {
    const view = await build.open(mainFixture({ version: { err: 'no version' } }));
    await openAdvanced(view);
    await view.page.getByRole('button', { name: 'Copy Data to Clipboard' }).click();
    const text = await view.page.evaluate(() => navigator.clipboard.readText());
    expect(Object.keys(JSON.parse(text))).toEqual(['deviceInformation']);
    expect(await shownText(view)).not.toContain('Zeruz Version');
    await view.close();
  });

  test('each opening asks again: loader first, then the previous record while the new one comes', async () => {
    const view = await build.open(mainFixture({}, { get_device_ui_information: { hold: true } }));
    const ringInTitle = () => view.page.getByRole('dialog').getByRole('progressbar', { name: 'Loading' }).count();
    await openAdvanced(view);
    expect(await view.page.getByRole('dialog').getByTestId('bar-loader').count()).toBe(1);
    expect(await ringInTitle()).toBe(1);
    // A failure at the first opening keeps the bar loader; the title's loader stops.
    await view.release('get_device_ui_information', { err: 'boom' });
    await expect.poll(ringInTitle).toBe(0);
    expect(await view.page.getByRole('dialog').getByTestId('bar-loader').count()).toBe(1);
    await view.page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await openAdvanced(view);
    await view.release('get_device_ui_information', { ok: { ...deviceInformation, ssid: 'First' } });
    await expect.poll(() => dialogLines(view)).toContain('SSID: First');
    await view.page.getByTestId('modal-background').click({ position: { x: 5, y: 5 } });
    await openAdvanced(view);
    expect(await dialogLines(view)).toContain('SSID: First');
    expect(await ringInTitle()).toBe(1);
    await view.release('get_device_ui_information', { ok: { ...deviceInformation, ssid: 'Second' } });
    await expect.poll(() => dialogLines(view)).toContain('SSID: Second');
    expect(await view.calls('get_device_ui_information')).toBe(3);
    await view.close();
  });
});

describe('base components', () => {
  test('a disabled button ignores clicks and stays at 0.35 under the pointer', async () => {
    const view = await build.open(mainFixture());
    const save = view.page.getByRole('button', { name: 'Save' });
    await save.hover({ force: true });
    expect(await save.evaluate((el) => [getComputedStyle(el).opacity, (el as HTMLButtonElement).disabled])).toEqual(['0.35', true]);
    await save.click({ force: true });
    expect((await view.recorded()).emitted.map((e) => e.name)).toEqual(['app-live']);
    await view.close();
  });
});
