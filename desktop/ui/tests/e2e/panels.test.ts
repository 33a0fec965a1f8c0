// The errors and warnings panels: what each set shows, the summaries and the location row.
import { describe, expect, test } from 'vitest';
import { mainFixture, screenshotPath, useBuild, type View } from './harness';

const build = useBuild();

/**
 * What a panel shows: its lines top to bottom, or null when it is not there. Found by the role
 * screen readers know it by: the errors an alert, the warnings a status.
 */
async function panel(view: View, id: 'errors' | 'warnings'): Promise<string[] | null> {
  const el = view.page.getByRole(id === 'errors' ? 'alert' : 'status');
  if ((await el.count()) === 0) return null;
  return (await el.innerText()).split('\n').map((l) => l.trim()).filter((l) => l !== '');
}

type Step = [event: string, kind: number];

describe.each<[string, Step[], string[] | null, string[] | null]>([
  ['nothing', [], null, null],
  ['one error', [['runtime_error', 11]], ['No network connection'], null],
  ['location hides the others', [['runtime_error', 11], ['runtime_error', 9]], ['Location services are disabled', 'Settings'], null],
  ['location resolved brings them back', [['runtime_error', 11], ['runtime_error', 9], ['runtime_error_resolved', 9]], ['No network connection'], null],
  ['two errors: closed summary', [['runtime_error', 2], ['runtime_error', 3]], ['2 Errors', '▸'], null],
  ['unknown kinds show the fallback', [['runtime_error', 6]], ['An error occurred please contact support'], null],
  ['installation failed with location', [['runtime_error', 13], ['runtime_error', 9]], ['Location services are disabled', 'Settings'], null],
  ['warning 2 is unknown', [['warning', 2]], null, ['Unknown warning']],
  ['three warnings', [['warning', 0], ['warning', 1], ['warning', 4]], null, ['3 Warnings', '▸']],
  ['same number in both sets', [['runtime_error', 1], ['warning', 1]], ['Failed to retrieve device MAC address'], ['Current network not configured for testing']],
  ['the last one resolved removes the panel', [['runtime_error', 12], ['runtime_error_resolved', 12], ['warning', 3], ['warning_resolved', 3]], null, null],
])('%s', (_name, steps, errors, warnings) => {
  test('shows', async () => {
    const view = await build.open(mainFixture());
    for (const [event, kind] of steps) await view.message(event, kind);
    await expect.poll(() => panel(view, 'errors')).toEqual(errors);
    await expect.poll(() => panel(view, 'warnings')).toEqual(warnings);
    await view.close();
  });
});

test('a summary opens and closes on any click, keeps its state while shown, starts closed when shown anew', async () => {
  const view = await build.open(mainFixture());
  await view.message('runtime_error', 2);
  await view.message('runtime_error', 3);
  await view.page.getByText('2 Errors').click();
  await expect.poll(() => panel(view, 'errors')).toEqual(['2 Errors', '▾', 'Invalid provisioning token provided', 'Failed to provision device']);
  // A third error while open adds a box and stays open.
  await view.message('runtime_error', 7);
  await expect.poll(() => panel(view, 'errors')).toEqual([
    '3 Errors', '▾', 'Invalid provisioning token provided', 'Failed to provision device', 'Unable to contact the QEV Cloud Platform',
  ]);
  await view.page.getByTestId('message-box').first().click();
  await expect.poll(() => panel(view, 'errors')).toEqual(['3 Errors', '▸']);
  await view.page.getByText('3 Errors').click();
  // Down to one: the single row; a second again: the summary, closed.
  await view.message('runtime_error_resolved', 2);
  await view.message('runtime_error_resolved', 3);
  await expect.poll(() => panel(view, 'errors')).toEqual(['Unable to contact the QEV Cloud Platform']);
  await view.message('runtime_error', 2);
  await expect.poll(() => panel(view, 'errors')).toEqual(['2 Errors', '▸']);
  // A kind resolved and reported again goes to the end.
  await view.message('runtime_error', 7);
  await view.page.getByText('2 Errors').click();
  await expect.poll(() => panel(view, 'errors')).toEqual(['2 Errors', '▾', 'Unable to contact the QEV Cloud Platform', 'Invalid provisioning token provided']);
  await view.close();
});

test('two unknown error kinds give two identical boxes', async () => {
  const view = await build.open(mainFixture());
  await view.message('runtime_error', 6);
  await view.message('runtime_error', 99);
  await view.page.getByText('2 Errors').click();
  await expect.poll(() => panel(view, 'errors')).toEqual([
    '2 Errors', '▾', 'An error occurred please contact support', 'An error occurred please contact support',
  ]);
  await view.close();
});

test('"Settings" asks for the location settings, and a failure changes nothing', async () => {
  const view = await build.open(mainFixture({}, { open_location_settings: { err: 'cannot start' } }));
  await view.message('runtime_error', 9);
  await view.page.getByText('Settings').click();
  await expect.poll(() => view.calls('open_location_settings')).toBe(1);
  expect((await view.recorded()).calls.find((c) => c.name === 'open_location_settings')?.args).toBeNull();
  await view.page.waitForTimeout(100);
  expect(await panel(view, 'errors')).toEqual(['Location services are disabled', 'Settings']);
  await view.close();
});

test('the panels are drawn in their colours with the left bar', async () => {
  const view = await build.open(mainFixture());
  await view.message('runtime_error', 11);
  await view.message('warning', 0);
  const look = (id: string) =>
    view.page.getByTestId(id).evaluate((el) => {
      const s = getComputedStyle(el);
      const bar = getComputedStyle(el, '::before');
      return [s.backgroundColor, s.paddingTop, s.borderRadius, bar.width, bar.backgroundColor];
    });
  await expect.poll(() => look('errors')).toEqual(['rgba(254, 130, 120, 0.125)', '14px', '8px', '4px', 'rgb(254, 130, 120)']);
  expect(await look('warnings')).toEqual(['rgba(250, 208, 163, 0.125)', '14px', '8px', '4px', 'rgb(250, 208, 163)']);
  await view.close();
});

/** The width and height of each panel icon in CSS pixels, as laid out. */
async function iconSizes(view: View, id: 'errors' | 'warnings'): Promise<number[][]> {
  return view.page.getByTestId(id).locator('svg').evaluateAll((icons) =>
    icons.map((icon) => {
      const box = icon.getBoundingClientRect();
      return [Math.round(box.width * 100) / 100, Math.round(box.height * 100) / 100];
    }),
  );
}

// Texts long enough to wrap in the window's width must not squeeze the icon beside them.
// (case, messages, panel, the screenshot taken of it)
describe.each<[string, Step[], 'errors' | 'warnings', string | null]>([
  ['a wrapping error', [['runtime_error', 12]], 'errors', 'panel-wrapping-error'],
  ['the location row', [['runtime_error', 9]], 'errors', null],
  ['a short warning', [['warning', 0]], 'warnings', null],
  ['a wrapping warning', [['warning', 4]], 'warnings', 'panel-wrapping-warning'],
])('%s', (_name, steps, id, shot) => {
  test('keeps its icon 16 by 16', async () => {
    const view = await build.open(mainFixture());
    for (const [event, kind] of steps) await view.message(event, kind);
    await expect.poll(() => iconSizes(view, id)).toEqual([[16, 16]]);
    if (shot) await view.page.screenshot({ path: screenshotPath(shot), fullPage: true });
    await view.close();
  });
});
