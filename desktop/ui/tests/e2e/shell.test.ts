// The page, start-up, routes, window sizing, Escape, the shared state and its listeners.
import { describe, expect, test } from 'vitest';
import { mainFixture, shownText, useBuild, type View } from './harness';

const build = useBuild();

const result = (uid: string, category = 'core', state = 'good') => ({
  service_uid: uid,
  service_title: `Service ${uid}`,
  service_category: category,
  state,
  state_description: 'Good',
});

const loaderShown = (view: View) => view.page.getByTestId('bar-loader').count();

describe('start-up', () => {
  test('the page, its listeners and "app-live" after them, in both orders a desktop sees', async () => {
    const view = await build.open(mainFixture());
    expect(await view.page.title()).toBe('Selka QEV');
    expect(await view.page.evaluate(() => [document.documentElement.lang, document.body.id, [...document.body.children].map((e) => e.id)])).toEqual([
      'en',
      'resize-root',
      ['root', 'modal-root'],
    ]);
    const listening = await view.page.evaluate(() => {
      const fake = (window as unknown as { __fake: { listening(n: string): number } }).__fake;
      return ['warning', 'warning_resolved', 'runtime_error', 'runtime_error_resolved', 'configured', 'service_states', 'device_statistics', 'focus_window', 'request-provisioning-token', 'device_information'].map((n) => fake.listening(n));
    });
    expect(listening).toEqual([1, 1, 1, 1, 1, 1, 1, 1, 1, 0]);
    const { emitted, calls } = await view.recorded();
    expect(emitted).toEqual([{ name: 'app-live', payload: '' }]);
    // The header's logo, the token entry's device, the footer's preferences, then the home view's device.
    expect(calls.map((c) => c.name).slice(0, 4)).toEqual(['get_custom_logo', 'get_provisioned_device', 'get_preferences', 'get_provisioned_device']);
    expect(calls.every((c) => c.args === null)).toBe(true);
    // The bundle runs under the shell's policy: nothing refused, no script error.
    expect(view.console.filter((m) => /Content Security Policy|pageerror/.test(m.text) || m.type === 'pageerror')).toEqual([]);
    await view.close();
  });

  test('leaving the home view undoes its registrations; "/about" in the main window shows the About view', async () => {
    const view = await build.open(mainFixture());
    const listening = () =>
      view.page.evaluate(() => {
        const fake = (window as unknown as { __fake: { listening(n: string): number } }).__fake;
        return ['warning', 'service_states', 'focus_window', 'request-provisioning-token'].map((n) => fake.listening(n));
      });
    expect(await listening()).toEqual([1, 1, 1, 1]);
    await view.page.evaluate(() => (location.hash = '#/about'));
    await expect.poll(listening).toEqual([0, 0, 0, 0]);
    await expect.poll(() => shownText(view)).toContain('Open Source Attributions');
    // The main window holds no grant for the About view's file calls.
    await expect.poll(async () => (await view.recorded()).refused).toContain('path.resolveResource');
    await view.close();
  });

  test('a listener that fails to register leaves only its own event unheard', async () => {
    const view = await build.open(mainFixture({ refuseListen: ['warning'] }));
    await view.message('warning', 0);
    await view.message('runtime_error', 11);
    await expect.poll(() => shownText(view)).toContain('No network connection');
    expect(await shownText(view)).not.toContain('No test configuration');
    expect((await view.recorded()).emitted.map((e) => e.name)).toEqual(['app-live']);
    await view.close();
  });

  test('the About route listens to nothing and emits nothing; another fragment shows the empty container', async () => {
    const about = await build.open({ ...mainFixture(), label: 'about' }, '/about');
    await expect.poll(() => shownText(about)).toContain('Version: 1.42.0');
    expect((await about.recorded()).emitted).toEqual([]);
    expect((await about.recorded()).refused).toEqual([]);
    await about.close();

    const other = await build.open(mainFixture(), '/elsewhere');
    expect(await other.page.locator('#root > div').count()).toBe(1);
    expect(await shownText(other)).toBe('');
    expect((await other.recorded()).calls).toEqual([]);
    await other.close();
  });
});

describe('window', () => {
  test('380 wide and as tall as the content, taller while a dialog is, and back', async () => {
    const view = await build.open(mainFixture());
    const bodyHeight = () => view.page.evaluate(() => document.body.getBoundingClientRect().height);
    await expect.poll(() => view.lastSize()).toEqual([380, await bodyHeight()]);
    const closed = (await view.lastSize())![1];
    await view.page.getByRole('button', { name: 'Advanced' }).click();
    await view.page.getByText('Copy Data to Clipboard').waitFor();
    await expect.poll(async () => (await view.lastSize())![1]).toBeGreaterThan(closed);
    expect(await view.lastSize()).toEqual([380, await bodyHeight()]);
    await view.page.getByTestId('modal-background').click({ position: { x: 5, y: 5 } });
    await expect.poll(async () => (await view.lastSize())![1]).toBe(closed);
    expect((await view.recorded()).windowOps.every((o) => o[0] !== 'setSize' || o[1] === 380)).toBe(true);
    await view.close();
  });

  test.each([
    ['/', 'main'],
    ['/about', 'about'],
  ])('Escape hides the window at %s (only Escape)', async (route, label) => {
    const view = await build.open({ ...mainFixture(), label }, route);
    await view.page.keyboard.press('a');
    await view.page.keyboard.press('Escape');
    await expect.poll(async () => (await view.recorded()).windowOps.filter((o) => o[0] !== 'setSize')).toEqual([['hide']]);
    await view.close();
  });

  test('"focus_window" shows the window, then focuses it; a failure goes to the console', async () => {
    const view = await build.open(mainFixture());
    await view.emit('focus_window', null);
    await expect.poll(async () => (await view.recorded()).windowOps.filter((o) => o[0] !== 'setSize')).toEqual([['show'], ['setFocus']]);
    await view.close();

    const refused = await build.open(mainFixture({ failCalls: ['window.show'] }));
    await refused.emit('focus_window', null);
    await expect
      .poll(() => refused.errors().find((e) => e.startsWith('Failed to show or focus window on single-instance-triggered event')))
      .toContain('window.show failed');
    expect((await refused.recorded()).windowOps.filter((o) => o[0] !== 'setSize')).toEqual([]);
    await refused.close();
  });
});

describe('state from events', () => {
  test('loader, configured flag and the provisioning errors', async () => {
    const view = await build.open(mainFixture());
    expect(await loaderShown(view)).toBe(0);
    await view.emit('configured', '');
    await expect.poll(() => loaderShown(view)).toBe(1);
    expect(await view.page.getByTestId('provisioning-token').count()).toBe(0);
    await view.emit('service_states', [result('a')]);
    await expect.poll(() => loaderShown(view)).toBe(0);
    await view.emit('service_states', []);
    await expect.poll(() => loaderShown(view)).toBe(1);
    // A provisioning error clears the flag: no loader, and the token entry may show again.
    await view.message('runtime_error', 2);
    await expect.poll(() => view.page.getByTestId('provisioning-token').count()).toBe(1);
    expect(await loaderShown(view)).toBe(0);
    // A resolved event never sets the flag again.
    await view.message('runtime_error_resolved', 2);
    await expect.poll(() => shownText(view)).not.toContain('Invalid provisioning token');
    expect(await loaderShown(view)).toBe(0);
    expect(await view.page.getByTestId('provisioning-token').count()).toBe(1);
    // A warning keeps the loader away too.
    await view.emit('configured', '');
    await expect.poll(() => loaderShown(view)).toBe(1);
    await view.message('warning', 1);
    await expect.poll(() => loaderShown(view)).toBe(0);
    await view.close();
  });

  test('a new set value asks for the device again; an absent kind resolved, or bad JSON, changes nothing', async () => {
    const view = await build.open(mainFixture());
    const asks = () => view.calls('get_provisioned_device');
    await expect.poll(asks).toBe(2);
    await view.message('runtime_error', 11);
    await expect.poll(asks).toBe(4); // the home view's and the token entry's
    await view.message('runtime_error', 11);
    await expect.poll(asks).toBe(6); // the same kind again: a new, equal set
    await view.message('runtime_error_resolved', 4);
    await view.emit('runtime_error', 'not json');
    await view.emit('runtime_error', '{"message": "11"}');
    await view.message('warning', 0);
    await view.message('warning_resolved', 3);
    await view.page.waitForTimeout(200);
    expect(await asks()).toBe(6);
    expect(await shownText(view)).toContain('No network connection');
    expect(await shownText(view)).toContain('No test configuration found for this device');
    await view.close();
  });

  test('INSTALLATION_FAILED hides results, statistics and the token entry until resolved', async () => {
    const view = await build.open(mainFixture());
    await view.emit('service_states', [result('a')]);
    await view.emit('device_statistics', JSON.stringify({ cpuUsage: 3 }));
    await view.message('warning', 3);
    await expect.poll(() => view.page.getByTestId('test-result').count()).toBe(1);
    await view.message('runtime_error', 13);
    await expect.poll(() => view.page.getByTestId('test-results').count()).toBe(0);
    expect(await view.page.getByTestId('device-statistics').count()).toBe(0);
    const text = await shownText(view);
    expect(text).toContain('An error occurred during installation.');
    expect(text).toContain('Testing is disabled for this device');
    expect(text).toContain('Advanced');
    await view.message('runtime_error_resolved', 13);
    await expect.poll(() => view.page.getByTestId('test-results').count()).toBe(1);
    expect(await view.page.getByTestId('device-statistics').count()).toBe(1);
    await view.close();
  });

  test('error reporting stays off in a build without a report address', async () => {
    const view = await build.open(mainFixture({}, { get_provisioned_device: { ok: { customer_name: 'A', customer_uid: 'c', uid: 'u', sensor_gateway_url: 'g' } } }));
    await view.page.waitForTimeout(300);
    expect(await view.page.evaluate(() => '__SENTRY__' in window && Object.keys((window as unknown as { __SENTRY__: object }).__SENTRY__).length)).toBeFalsy();
    await view.close();
  });
});
