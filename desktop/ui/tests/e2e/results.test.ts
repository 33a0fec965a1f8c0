// The test-results list and the device statistics panel.
import { expect, test } from 'vitest';
import { mainFixture, screenshotPath, useBuild, type View } from './harness';

const build = useBuild();

const r = (uid: string, category: string, state = 'good', description = 'Good') => ({
  service_uid: uid,
  service_title: `Title ${uid}`,
  service_category: category,
  state,
  state_description: description,
});

/** The list as shown: its parts in order, each a list of "title|description|icon" rows. */
async function list(view: View) {
  return view.page.evaluate(() => {
    const root = document.querySelector('[data-testid="test-results"]');
    if (!root) return null;
    const row = (el: Element) => {
      const svg = el.querySelector('svg');
      const icon = !svg ? 'none' : svg.getAttribute('role') === 'progressbar' ? 'loader' : svg.getAttribute('data-icon');
      return [...el.querySelectorAll('span')].map((s) => s.textContent).join('|') + `|${icon}`;
    };
    return [...root.children].map((part) => {
      const id = part.getAttribute('data-testid') ?? part.tagName.toLowerCase();
      const rows = [...part.querySelectorAll('[data-testid="test-result"]')].map(row);
      return id === 'hr' ? 'divider' : `${id}: ${rows.join(', ')}`;
    });
  });
}

test.each<[string, ReturnType<typeof r>[], string[] | null]>([
  ['empty', [], null],
  ['core only: no divider, no scroll container', [r('a', 'core'), r('b', 'scheduled')], ['core-results: Title a|Good|success, Title b|Good|success']],
  ['services only', [r('a', 'service'), r('b', '')], ['scroll-container: Title a|Good|success, Title b|Good|success']],
  [
    'both, each group in received order',
    [r('s1', 'service'), r('c1', 'core'), r('s2', 'Core'), r('c2', 'scheduled')],
    ['core-results: Title c1|Good|success, Title c2|Good|success', 'divider', 'scroll-container: Title s1|Good|success, Title s2|Good|success'],
  ],
  [
    'icons per state; no icon for an unknown one; no description when empty',
    [
      r('1', 'core', 'tested', 'Tested'),
      r('2', 'core', 'partially_tested', 'Partly'),
      r('3', 'core', 'error', 'Failing'),
      r('4', 'core', 'not_tested', 'Not tested'),
      r('5', 'core', 'test_pending', 'Pending'),
      r('6', 'core', 'offline', 'Offline'),
      r('7', 'core', 'warning', 'Degraded'),
      r('8', 'core', 'unknown', 'Unknown'),
      r('9', 'core', 'good', ''),
    ],
    [
      'core-results: Title 1|Tested|tested, Title 2|Partly|partially-tested, Title 3|Failing|failed, Title 4|Not tested|not-tested, ' +
        'Title 5|Pending|loader, Title 6|Offline|loader, Title 7|Degraded|loader, Title 8|Unknown|none, Title 9|success',
    ],
  ],
])('%s', async (_name, results, shown) => {
  const view = await build.open(mainFixture());
  await view.emit('service_states', results);
  await expect.poll(() => list(view)).toEqual(shown);
  await view.close();
});

test('a new list replaces the old; many services scroll under a fixed core group', async () => {
  const view = await build.open(mainFixture());
  await view.emit('service_states', [r('old', 'core')]);
  await expect.poll(() => list(view)).toEqual(['core-results: Title old|Good|success']);
  const many = Array.from({ length: 12 }, (_, i) => r(`s${i}`, 'service'));
  await view.emit('service_states', [r('c', 'core'), ...many]);
  await expect.poll(async () => (await list(view))?.length).toBe(3);
  const scroll = await view.page.getByTestId('scroll-container').evaluate((el) => [el.clientHeight, el.scrollHeight, getComputedStyle(el).maxHeight]);
  expect(scroll[2]).toBe('120px');
  expect(scroll[0]).toBeLessThanOrEqual(120);
  expect(scroll[1]).toBeGreaterThan(scroll[0] as number);
  await view.close();
});

test('the statistics panel: nothing until a record; rows, dialogs with their values, updates inside an open dialog', async () => {
  const view = await build.open(mainFixture());
  expect(await view.page.getByTestId('device-statistics').count()).toBe(0);
  await view.emit('device_statistics', 'not json');
  await view.emit('device_statistics', JSON.stringify({ processorSpec: 'Ryzen 7', cpuUsage: 12.3456, cpuTemperatureCelsius: 55, batteryLevel: 80, deviceTemperatureCelsius: 41.6 }));
  const rows = () =>
    view.page.getByTestId('device-statistics').evaluate((el) =>
      [...el.querySelectorAll('[data-testid="statistics-row"]')].map((row) => {
        const text = (row as HTMLElement).innerText.replace(/\n/g, ' ').trim();
        return row.querySelector('svg') ? `${text} >` : text;
      }),
    );
  await expect.poll(rows).toEqual(['CPU >', 'Disk >', 'Memory >', 'Battery 80%', 'Device Temperature 42°C']);
  const pills = await view.page.getByTestId('pill').evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor));
  expect(new Set(pills)).toEqual(new Set(['rgb(137, 211, 152)']));

  await view.page.getByText('CPU', { exact: true }).click();
  const dialog = () => view.page.getByRole('dialog').innerText();
  await expect.poll(dialog).toMatch(/^CPU\s+CPU\s+Ryzen 7\s+CPU Usage\s+12\.35%\s+CPU Temperature\s+55$/);
  await view.emit('device_statistics', JSON.stringify({}));
  await expect.poll(dialog).toMatch(/CPU Usage\s+Coming Soon%\s+CPU Temperature\s+Coming Soon$/);
  await view.page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await expect.poll(() => view.page.getByRole('dialog').count()).toBe(0);
  await view.page.getByText('Memory', { exact: true }).click();
  await expect.poll(dialog).toMatch(/^Memory\s+Memory\s+Coming Soon GB\s+Memory Usage\s+Coming Soon%$/);
  // A fatal error unmounts the panel, and its dialog with it.
  await view.message('runtime_error', 13);
  await expect.poll(() => view.page.getByRole('dialog').count()).toBe(0);
  await view.close();
});

test('screenshot: the home view with errors, warnings and test results', async () => {
  const view = await build.open(mainFixture());
  await view.message('runtime_error', 11);
  await view.message('runtime_error', 5);
  await view.message('warning', 1);
  await view.emit('service_states', [
    r('gw', 'core', 'good', 'Good'),
    r('dns', 'core', 'error', 'DNS lookups failing'),
    r('ext', 'scheduled', 'warning', 'Degraded'),
    r('crm', 'service', 'tested', 'Tested'),
    r('mail', 'service', 'partially_tested', 'Partially tested'),
    r('vpn', 'service', 'not_tested', 'Not tested'),
  ]);
  await view.emit('device_statistics', JSON.stringify({ processorSpec: 'Ryzen 7', cpuUsage: 7, batteryLevel: 64, deviceTemperatureCelsius: 38.2 }));
  await view.page.getByText('2 Errors').click();
  await view.page.getByTestId('device-statistics').waitFor();
  await view.page.waitForTimeout(300);
  await view.page.screenshot({ path: screenshotPath('home-errors-results'), fullPage: true });
  await view.close();
});
