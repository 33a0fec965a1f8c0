import { useAtomValue } from 'jotai';
import { useEffect, useState } from 'react';
import { provisionedDeviceAtom } from '../atoms';
import { getVersion } from '../ipc';
import type { DeviceInformation, ProvisionedDevice } from '../types';
import { useDeviceInformation } from '../utils/hooks';
import { advancedGroups, clipboardText } from './advanced';
import { BarLoader, Button, Divider, GappedContainer, Row, ScrollContainer } from './base';
import styled from 'styled-components';

const Rows = styled(ScrollContainer)`
  margin-bottom: 32px;
`;

export async function copyDeviceInformationToClipboard(
  version: string | undefined,
  info: DeviceInformation | undefined,
  device: ProvisionedDevice | undefined,
): Promise<void> {
  try {
    await navigator.clipboard.writeText(clipboardText(version, info, device));
  } catch {
    // Nothing confirms a copy, and nothing reports a failed one.
  }
}

export function AdvancedModalContent() {
  const [version, setVersion] = useState<string | undefined>(undefined);
  const { deviceInformation } = useDeviceInformation();
  const device = useAtomValue(provisionedDeviceAtom);

  useEffect(() => {
    getVersion()
      .then((v) => setVersion(v))
      .catch((e) => console.error('Failed to get the application version', e));
  }, []);

  if (deviceInformation === undefined) return <BarLoader />;
  const groups = advancedGroups(deviceInformation, version);
  return (
    <>
      <Rows maxHeight={250}>
        {groups.map((rows, i) => (
          <div key={i}>
            {i > 0 && <Divider />}
            <GappedContainer data-testid="advanced-group">
              {rows.map((r) => (
                <Row key={r.label} label={r.label} value={r.value} />
              ))}
            </GappedContainer>
          </div>
        ))}
      </Rows>
      <Button
        text="Copy Data to Clipboard"
        buttonType="outlined"
        onClick={() => void copyDeviceInformationToClipboard(version, deviceInformation, device)}
      />
    </>
  );
}
