// The provisioning-token entry: when it shows, what it sends, and its save states.
import { describe, expect, test } from 'vitest';
import { device, mainFixture, screenshotPath, useBuild, type View } from './harness';

const build = useBuild();

const tokens = async (view: View) =>
  (await view.recorded()).emitted.filter((e) => e.name === 'updated-token').map((e) => e.payload);
const entry = (view: View) => view.page.getByTestId('provisioning-token');
const save = (view: View) => entry(view).locator('button');
const field = (view: View) => view.page.getByPlaceholder('Provisioning Token');

describe('visibility', () => {
  test.each<[string, (view: View) => Promise<void>]>([
    ['the configured flag', (v) => v.emit('configured', '')],
    ['a test result', (v) => v.emit('service_states', [{ service_uid: 'a', service_title: 'A', service_category: 'core', state: 'good', state_description: '' }])],
  ])('hides on %s and shows again, empty and focused, once it is gone', async (_name, hide) => {
    const view = await build.open(mainFixture());
    await expect.poll(() => entry(view).count()).toBe(1);
    await field(view).fill('typed');
    await hide(view);
    await expect.poll(() => entry(view).count()).toBe(0);
    if (_name === 'a test result') await view.emit('service_states', []);
    else await view.message('runtime_error', 3);
    await expect.poll(() => entry(view).count()).toBe(1);
    expect(await field(view).inputValue()).toBe('');
    expect(await field(view).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await save(view).isDisabled()).toBe(true);
    await view.close();
  });

  test('a known device hides it', async () => {
    const view = await build.open(mainFixture({}, { get_provisioned_device: { ok: device } }));
    await view.page.getByRole('button', { name: 'Advanced' }).waitFor();
    await view.page.waitForTimeout(200);
    expect(await entry(view).count()).toBe(0);
    await view.close();
  });

  test('not mounted with INSTALLATION_FAILED: no listener, no key handler', async () => {
    const view = await build.open(mainFixture());
    await field(view).fill('abc');
    await view.message('runtime_error', 13);
    await expect.poll(() => entry(view).count()).toBe(0);
    expect(await view.page.evaluate(() => (window as unknown as { __fake: { listening(n: string): number } }).__fake.listening('request-provisioning-token'))).toBe(0);
    await view.page.keyboard.press('Enter');
    await view.page.waitForTimeout(100);
    expect(await tokens(view)).toEqual([]);
    await view.close();
  });
});

describe('saving', () => {
  test.each<[string, string, 'click' | 'Enter', unknown[]]>([
    ['empty field, button', '', 'click', []],
    ['empty field, Enter', '', 'Enter', []],
    ['a token by the button', 'tok-123', 'click', [{ token: 'tok-123' }]],
    ['a token by Enter, focus elsewhere', 'tok-456', 'Enter', [{ token: 'tok-456' }]],
    ['spaces as typed', '   ', 'Enter', [{ token: '   ' }]],
  ])('%s', async (_name, text, how, sent) => {
    const view = await build.open(mainFixture());
    await field(view).fill(text);
    if (how === 'click') await save(view).click({ force: true });
    else {
      await view.page.locator('p').first().click();
      await view.page.keyboard.press('Enter');
    }
    await view.page.waitForTimeout(100);
    expect(await tokens(view)).toEqual(sent);
    await view.close();
  });

  test('one send per request: saving until "request-provisioning-token", the text kept', async () => {
    const view = await build.open(mainFixture());
    await field(view).fill('first');
    await view.page.keyboard.press('Enter');
    await expect.poll(() => tokens(view)).toEqual([{ token: 'first' }]);
    // Saving: the ring and no text, disabled; neither Enter nor a click sends again.
    expect(await save(view).innerText()).toBe('');
    expect(await save(view).getByRole('progressbar').count()).toBe(1);
    expect(await save(view).isDisabled()).toBe(true);
    await view.page.keyboard.press('Enter');
    await save(view).click({ force: true });
    await view.page.waitForTimeout(100);
    expect(await tokens(view)).toHaveLength(1);
    await view.message('runtime_error', 2);
    await view.page.waitForTimeout(300);
    await view.page.screenshot({ path: screenshotPath('token-saving-invalid-token'), fullPage: true });
    await view.emit('request-provisioning-token', null);
    await expect.poll(() => save(view).innerText()).toBe('Save');
    expect(await field(view).inputValue()).toBe('first');
    await field(view).fill('second');
    await save(view).click();
    await expect.poll(() => tokens(view)).toEqual([{ token: 'first' }, { token: 'second' }]);
    await view.close();
  });
});

test('the smiley starts looking ahead and follows the pointer', async () => {
  const view = await build.open(mainFixture());
  const eye = () => view.page.getByTestId('left-eye').evaluate((el) => [parseFloat((el as HTMLElement).style.left), parseFloat((el as HTMLElement).style.top)]);
  expect(await eye()).toEqual([34, 38]);
  const head = (await view.page.getByTestId('smiley').boundingBox())!;
  const centre = { x: head.x + head.width / 2, y: head.y + head.height / 2 };
  await view.page.mouse.move(centre.x + 84, centre.y - 42);
  await expect.poll(eye).toEqual([34 + 84 * (Math.PI / 42), 38 - 42 * (Math.PI / 42)].map((v) => expect.closeTo(v, 1)));
  await view.close();
});
