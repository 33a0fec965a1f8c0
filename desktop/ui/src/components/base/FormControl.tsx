import { useEffect, useState } from 'react';
import styled from 'styled-components';

const Container = styled.div`
  width: 100%;
`;

const Input = styled.input`
  box-sizing: border-box;
  width: 100%;
  height: 40px;
  padding: 0 0 0 10px;
  font-size: 14px;
  font-weight: 400;
  line-height: 1.5;
  color: ${({ theme }) => theme.colors.primaryText};
  background: ${({ theme }) => theme.colors.white};
  border: 1px solid ${({ theme }) => theme.colors.trim};
  border-radius: ${({ theme }) => theme.borderRadius.small};
  appearance: none;
  transition:
    border-color 0.15s ease-in-out,
    box-shadow 0.15s ease-in-out;
`;

export interface FormControlProps {
  initialValue?: string;
  onChange: (text: string) => void;
}

/** The masked provisioning-token field. */
export function FormControl({ initialValue = '', onChange }: FormControlProps) {
  const [text, setText] = useState(initialValue);
  // Reported once on mount, and with each change in the same event, so that a key pressed right
  // after typing already sees the new text.
  useEffect(() => {
    onChange(initialValue);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <Container>
      <Input
        type="password"
        autoFocus
        placeholder="Provisioning Token"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value);
        }}
      />
    </Container>
  );
}
