import type { ReactNode } from 'react';
import styled from 'styled-components';

export const GappedContainer = styled.div`
  display: flex;
  flex-direction: column;
  gap: 12px;
`;

const Rule = styled.hr<{ $visible: boolean }>`
  width: 100%;
  margin: 16px 0;
  border: none;
  border-top: ${({ theme, $visible }) => ($visible ? `1px solid ${theme.colors.trim}` : 'none')};
`;

/** 16px of space above and below; a line only when `visible`. */
export function Divider({ visible = false }: { visible?: boolean }) {
  return <Rule $visible={visible} data-visible={visible} />;
}

const RowText = styled.div`
  overflow-wrap: anywhere;
`;

const Label = styled.span`
  font-weight: 700;
  color: ${({ theme }) => theme.colors.white};
`;

export interface RowProps {
  label: string;
  value?: ReactNode;
}

/** "label: value", or nothing when there is no value. */
export function Row({ label, value }: RowProps) {
  if (value === undefined || value === null || value === '') return null;
  return (
    <RowText>
      <Label>{label}: </Label>
      {value}
    </RowText>
  );
}

const Scroll = styled.div<{ $maxHeight: number | string }>`
  max-height: ${({ $maxHeight }) => (typeof $maxHeight === 'number' ? `${$maxHeight}px` : $maxHeight)};
  overflow-y: auto;

  &::-webkit-scrollbar {
    width: 4px;
  }
  &::-webkit-scrollbar-thumb {
    background: ${({ theme }) => theme.colors.gray};
    border-radius: 2px;
  }
  &::-webkit-scrollbar-thumb:hover {
    background: ${({ theme }) => theme.colors.background};
  }
  &::-webkit-scrollbar-track {
    background: ${({ theme }) => theme.colors.trim};
    border-radius: 2px;
  }
`;

export interface ScrollContainerProps {
  maxHeight?: number | string;
  children?: ReactNode;
  className?: string;
}

export function ScrollContainer({ maxHeight = 120, children, className }: ScrollContainerProps) {
  return (
    <Scroll $maxHeight={maxHeight} className={className} data-testid="scroll-container">
      {children}
    </Scroll>
  );
}
