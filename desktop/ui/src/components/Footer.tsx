import { useAtomValue } from 'jotai';
import { useState } from 'react';
import styled from 'styled-components';
import { gettingDeviceInformationAtom } from '../atoms';
import { usePreferences } from '../utils/hooks';
import { AdvancedModalContent } from './AdvancedModalContent';
import { Button, Modal } from './base';

const Bar = styled.div`
  margin-top: 32px;
`;

export function Footer() {
  const { showAdvancedSection } = usePreferences();
  const getting = useAtomValue(gettingDeviceInformationAtom);
  const [open, setOpen] = useState(false);
  if (!showAdvancedSection) return null;
  return (
    <Bar data-testid="footer">
      <Button text="Advanced" buttonType="secondary" onClick={() => setOpen(true)} />
      <Modal title="Advanced" isOpen={open} onClose={() => setOpen(false)} showLoader={getting}>
        <AdvancedModalContent />
      </Modal>
    </Bar>
  );
}
