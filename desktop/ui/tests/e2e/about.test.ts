// The About view: version, the attributions dialog and its entries.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';
import { mainFixture, outputDir, screenshotPath, uiDir, useBuild, type View } from './harness';
import type { Fixture } from './fakeBridge';

const build = useBuild();

const aboutFixture = (files: Record<string, string> | undefined, overrides: Partial<Fixture> = {}): Fixture => ({
  ...mainFixture(),
  label: 'about',
  commands: {},
  files,
  ...overrides,
});

const entries = (view: View) =>
  view.page.getByTestId('attribution').evaluateAll((els) =>
    els.map((el) => ({
      name: el.querySelector('#name')?.textContent,
      link: el.querySelector('button')?.getAttribute('aria-label') ?? null,
      pre: el.querySelector('pre') !== null,
      text: (el as HTMLElement).innerText,
    })),
  );

const openDialog = async (view: View) => {
  await view.page.getByRole('button', { name: 'Open Source Attributions' }).click();
  await view.page.getByRole('dialog', { name: 'Open Source Attributions' }).waitFor();
};

const list = [
  { name: 'react', version: '19.3.1', website: 'https://react.dev/', licenses: 'MIT' },
  { name: 'no-version', website: 'https://example.invalid/', licenses: 'MIT License\n\nPermission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files, to deal in the Software without restriction.' },
  { name: 'no-website', version: '1.0.0', licenses: 'ISC' },
];

test('entries in file order: name@version:, the Website link, licences inline or preformatted', async () => {
  const view = await build.open(aboutFixture({ 'assets/attributions.json': JSON.stringify(list) }), '/about');
  await expect.poll(() => view.page.locator('#root').innerText()).toContain('Version: 1.42.0');
  await openDialog(view);
  const shown = await entries(view);
  expect(shown.map(({ name, link, pre }) => [name, link, pre])).toEqual([
    ['react@19.3.1:', 'Visit react website', false],
    ['no-version:', 'Visit no-version website', true],
    ['no-website@1.0.0:', null, false],
  ]);
  expect(shown[0].text).toMatch(/Licence\/s: MIT$/);
  const pre = await view.page.locator('pre').evaluate((el) => [getComputedStyle(el).whiteSpace, el.scrollWidth <= el.clientWidth]);
  expect(pre).toEqual(['pre-wrap', true]);
  await view.page.getByRole('button', { name: 'Visit react website' }).click();
  await expect.poll(async () => (await view.recorded()).opened).toEqual(['https://react.dev/']);
  // Only what the About window is granted was used.
  expect((await view.recorded()).refused).toEqual([]);
  await view.close();
});

test.each<[string, Record<string, string> | undefined]>([
  ['missing', undefined],
  ['not JSON', { 'assets/attributions.json': '[{' }],
  ['not an array', { 'assets/attributions.json': '{"name":"x"}' }],
])('a %s file leaves the dialog empty, the error in the console', async (_name, files) => {
  const view = await build.open(aboutFixture(files), '/about');
  await openDialog(view);
  expect(await entries(view)).toEqual([]);
  expect(view.errors().some((e) => e.startsWith('Failed to load the attributions'))).toBe(true);
  await view.close();
});

test('no version: "Version: " alone', async () => {
  const view = await build.open(aboutFixture({}, { version: { err: 'no' } }), '/about');
  await view.page.waitForTimeout(200);
  expect((await view.page.locator('#root p').first().innerText()).trim()).toBe('Version:');
  await view.close();
});

test('a long list scrolls in the 250 area; the window grows with the dialog; the real list, screenshot', async () => {
  // The list the build writes, its npm part (the Debian part needs the program).
  const generated = resolve(outputDir, 'attributions.json');
  execFileSync(process.execPath, [resolve(uiDir, 'tools/attributions.mjs'), '--ui', uiDir, '--out', generated]);
  const text = readFileSync(generated, 'utf8');
  expect(JSON.parse(text).map((a: { name: string }) => a.name)).toEqual(expect.arrayContaining(['react', 'jotai', '@fontsource/lato']));
  const view = await build.open(aboutFixture({ 'assets/attributions.json': text }), '/about');
  await expect.poll(() => view.page.locator('#root').innerText()).toContain('Version: 1.42.0');
  const before = (await view.lastSize())![1];
  await view.page.screenshot({ path: screenshotPath('about-view'), fullPage: true });
  await openDialog(view);
  const area = await view.page.getByRole('dialog').getByTestId('scroll-container').evaluate((el) => [el.clientHeight, el.scrollHeight]);
  expect(area[0]).toBe(250);
  expect(area[1]).toBeGreaterThan(250);
  await expect.poll(async () => (await view.lastSize())![1]).toBeGreaterThan(before);
  await view.page.screenshot({ path: screenshotPath('about-attributions'), fullPage: true });
  await view.page.getByTestId('modal-background').click({ position: { x: 5, y: 5 } });
  await expect.poll(async () => (await view.lastSize())![1]).toBe(before);
  await view.close();
});
