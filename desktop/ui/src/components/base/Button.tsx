import styled from 'styled-components';
import { CircleLoader } from './Loaders';

export type ButtonType = 'primary' | 'secondary' | 'outlined';

const StyledButton = styled.button<{ $buttonType: ButtonType }>`
  display: flex;
  align-items: center;
  justify-content: center;
  gap: 8px;
  width: 100%;
  height: 40px;
  font-weight: 700;
  font-size: 12px;
  color: ${({ theme }) => theme.colors.white};
  border-radius: ${({ theme }) => theme.borderRadius.small};
  box-shadow: ${({ theme }) => theme.boxShadow};
  cursor: pointer;
  opacity: 1;
  background: ${({ theme, $buttonType }) =>
    $buttonType === 'primary'
      ? theme.colors.button.primary
      : $buttonType === 'secondary'
        ? theme.colors.button.secondary
        : 'transparent'};
  border: ${({ theme, $buttonType }) => ($buttonType === 'outlined' ? `1px solid ${theme.colors.gray}` : 'none')};

  &:hover {
    opacity: 0.85;
  }
  &:active {
    opacity: 0.65;
  }
  &:disabled,
  &:disabled:hover,
  &:disabled:active {
    opacity: 0.35;
    cursor: default;
  }
`;

export interface ButtonProps {
  text: string;
  onClick: () => void;
  buttonType: ButtonType;
  disabled?: boolean;
  showLoader?: boolean;
}

export function Button({ text, onClick, buttonType, disabled = false, showLoader = false }: ButtonProps) {
  return (
    <StyledButton type="button" $buttonType={buttonType} disabled={disabled} onClick={disabled ? undefined : onClick}>
      {showLoader && <CircleLoader />}
      {text}
    </StyledButton>
  );
}
