import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import styled from 'styled-components';
import { Cross } from '../icons';
import { CircleLoader } from './Loaders';

const Background = styled.div`
  position: fixed;
  inset: 0;
  background: #000;
  opacity: 0.75;
  border-radius: ${({ theme }) => theme.borderRadius.large};
`;

// In the page's flow (not fixed), so that a dialog taller than the view makes the body, and with it
// the window, taller.
const Box = styled.div`
  position: relative;
  margin-top: 64px;
  background: ${({ theme }) => theme.colors.black};
  border-radius: ${({ theme }) => theme.borderRadius.large};
  padding: 22px 32px 32px;
`;

const HeaderRow = styled.div`
  display: flex;
  align-items: center;
  margin-bottom: 22px;
`;

const Title = styled.h2`
  margin: 0 16px 0 0;
  color: ${({ theme }) => theme.colors.white};
  text-align: left;
  font-size: 22px;
  line-height: normal;
`;

const Close = styled(Cross)`
  margin-left: auto;
  padding: 4px;
  border-radius: 50%;
  cursor: pointer;
  &:hover {
    background: ${({ theme }) => theme.colors.trim};
  }
`;

export interface ModalProps {
  title?: string;
  isOpen: boolean;
  onClose: () => void;
  showLoader?: boolean;
  children?: ReactNode;
}

export function Modal({ title, isOpen, onClose, showLoader, children }: ModalProps) {
  const root = document.getElementById('modal-root');
  if (!isOpen || !root) return null;
  return createPortal(
    <>
      <Background data-testid="modal-background" onClick={onClose} />
      <Box role="dialog" aria-label={title}>
        <HeaderRow>
          {title && <Title>{title}</Title>}
          {showLoader && <CircleLoader />}
          <Close role="button" aria-label="Close" onClick={onClose} />
        </HeaderRow>
        {children}
      </Box>
    </>,
    root,
  );
}
