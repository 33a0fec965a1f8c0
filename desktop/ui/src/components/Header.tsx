import styled from 'styled-components';
import { currentWindow } from '../ipc';
import { useCustomLogo } from '../utils/hooks';
import { Cross, Logo } from './icons';

const Bar = styled.div`
  display: flex;
  justify-content: space-between;
  align-items: flex-start;
  margin-bottom: 32px;
`;

const CustomLogo = styled.img`
  height: 24px;
  max-width: 151px;
  object-fit: contain;
`;

const Close = styled(Cross)`
  padding: 4px;
  border-radius: 50%;
  cursor: pointer;
  &:hover {
    background: ${({ theme }) => theme.colors.black};
  }
`;

export function Header() {
  const logo = useCustomLogo();
  const hide = () => {
    currentWindow.hide().catch((e) => console.error('Failed to hide the window', e));
  };
  return (
    <Bar>
      {logo ? <CustomLogo src={logo} alt="Logo" /> : <Logo data-testid="product-logo" />}
      <Close role="button" aria-label="Close window" data-testid="header-close" onClick={hide} />
    </Bar>
  );
}
