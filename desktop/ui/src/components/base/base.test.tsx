import { cleanup, fireEvent, render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { ThemeProvider } from 'styled-components';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { darkTheme } from '../../theme/themes';
import { Button, Divider, Modal, Row } from '.';

afterEach(cleanup);

const themed = (node: ReactNode) => render(<ThemeProvider theme={darkTheme}>{node}</ThemeProvider>);

describe('Row', () => {
  test.each<[unknown, string]>([
    ['0', 'IP: 0'],
    ['192.0.2.1', 'IP: 192.0.2.1'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('value %j shows %j', (value, text) => {
    const { container } = themed(<Row label="IP" value={value as string} />);
    expect(container.textContent).toBe(text);
  });
});

test.each([
  [true, true],
  [false, false],
])('Divider visible=%s draws a line: %s', (visible, line) => {
  const { container } = themed(<Divider visible={visible} />);
  expect(container.querySelector('hr')?.getAttribute('data-visible')).toBe(String(line));
});

describe('Button', () => {
  test('disabled ignores clicks; enabled calls once; the loader stands before the text', () => {
    const onClick = vi.fn();
    const { getByRole, rerender } = themed(<Button text="Save" buttonType="primary" disabled onClick={onClick} />);
    fireEvent.click(getByRole('button'));
    expect(onClick).not.toHaveBeenCalled();
    expect(getByRole('button').getAttribute('type')).toBe('button');
    rerender(
      <ThemeProvider theme={darkTheme}>
        <Button text="Save" buttonType="primary" showLoader onClick={onClick} />
      </ThemeProvider>,
    );
    fireEvent.click(getByRole('button'));
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(getByRole('button').firstElementChild?.getAttribute('aria-label')).toBe('Loading');
  });
});

describe('Modal', () => {
  const withRoot = () => {
    const root = document.createElement('div');
    root.id = 'modal-root';
    document.body.appendChild(root);
    return root;
  };
  afterEach(() => document.getElementById('modal-root')?.remove());

  test('closed, or without a dialog root, renders nothing', () => {
    themed(<Modal isOpen onClose={() => undefined} title="T" />);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    const root = withRoot();
    themed(<Modal isOpen={false} onClose={() => undefined} title="T" />);
    expect(root.childElementCount).toBe(0);
  });

  test('without a title: only the loader and the cross; background and cross both close', () => {
    const root = withRoot();
    const onClose = vi.fn();
    themed(
      <Modal isOpen showLoader onClose={onClose}>
        body
      </Modal>,
    );
    const dialog = root.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('h2')).toBeNull();
    const header = dialog.firstElementChild!;
    expect([...header.children].map((c) => c.getAttribute('aria-label'))).toEqual(['Loading', 'Close']);
    fireEvent.click(root.querySelector('[data-testid="modal-background"]')!);
    fireEvent.click(dialog.querySelector('[aria-label="Close"]')!);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(dialog.textContent).toContain('body');
  });
});
