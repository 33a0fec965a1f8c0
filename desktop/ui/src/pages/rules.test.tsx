import { render } from '@testing-library/react';
import { ThemeProvider } from 'styled-components';
import { describe, expect, test } from 'vitest';
import { hasFatalError } from '../components/layouts';
import { darkTheme } from '../theme/themes';
import type { TestResult } from '../types';
import { showsLoader } from './Home';
import { splitTestResults, StateIcons } from './stateIcons';

describe('state icons', () => {
  test.each([
    ['good', 'success'],
    ['tested', 'tested'],
    ['partially_tested', 'partially-tested'],
    ['error', 'failed'],
    ['not_tested', 'not-tested'],
    ['test_pending', 'loader'],
    ['offline', 'loader'],
    ['warning', 'loader'],
    ['unknown', 'none'],
    ['', 'none'],
  ])('%s shows %s', (state, icon) => {
    const { container } = render(<ThemeProvider theme={darkTheme}>{StateIcons(state)}</ThemeProvider>);
    const svg = container.querySelector('svg');
    const found = svg === null ? 'none' : svg.getAttribute('role') === 'progressbar' ? 'loader' : svg.getAttribute('data-icon');
    expect(found).toBe(icon);
  });

  test('the check figures differ only by colour', () => {
    const colourOf = (state: string) => {
      const { container } = render(<ThemeProvider theme={darkTheme}>{StateIcons(state)}</ThemeProvider>);
      return container.querySelector('g')?.getAttribute('stroke');
    };
    expect([colourOf('good'), colourOf('tested'), colourOf('partially_tested')]).toEqual(['#89D398', '#90A2F8', '#FAD0A3']);
  });
});

test('groups: core and scheduled apart, each in received order', () => {
  const r = (uid: string, category: string): TestResult => ({
    service_uid: uid, service_title: uid, service_category: category, state: 'good', state_description: '',
  });
  const { core, services } = splitTestResults([r('a', 'service'), r('b', 'core'), r('c', ''), r('d', 'scheduled'), r('e', 'Core')]);
  expect(core.map((x) => x.service_uid)).toEqual(['b', 'd']);
  expect(services.map((x) => x.service_uid)).toEqual(['a', 'c', 'e']);
});

test.each([
  [true, 0, 0, 0, true],
  [false, 0, 0, 0, false],
  [true, 1, 0, 0, false],
  [true, 0, 1, 0, false],
  [true, 0, 0, 1, false],
])('loader: configured %s, %i results, %i errors, %i warnings: %s', (c, t, e, w, shown) =>
  expect(showsLoader(c, t, e, w)).toBe(shown),
);

test.each([
  [[], false],
  [[13], true],
  [[9, 13], true],
  [[0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12], false],
])('fatal rule %j: %s', (errors, fatal) => expect(hasFatalError(new Set(errors))).toBe(fatal));
