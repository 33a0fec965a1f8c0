import styled from 'styled-components';

export const AppContainer = styled.div`
  background: ${({ theme }) => theme.colors.background};
  border-radius: ${({ theme }) => theme.borderRadius.large};
  padding: 32px;
`;
