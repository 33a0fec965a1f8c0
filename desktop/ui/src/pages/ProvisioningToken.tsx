import { useAtomValue } from 'jotai';
import { useCallback, useEffect, useRef, useState } from 'react';
import styled from 'styled-components';
import { configuredAtom, testResultsAtom } from '../atoms';
import { AnimatedSmiley, Button, FormControl } from '../components/base';
import { emit, listen, unlisten } from '../ipc';
import { useProvisionedDevice } from '../utils/hooks';

const Column = styled.div`
  display: flex;
  flex-direction: column;
  align-items: center;
  gap: 8px;
  width: 100%;
  margin-top: 22px;
`;

const Field = styled.div`
  display: flex;
  flex-direction: column;
  align-items: center;
  width: 100%;
`;

export function ProvisioningToken() {
  const configured = useAtomValue(configuredAtom);
  const testResults = useAtomValue(testResultsAtom);
  const { provisionedDevice } = useProvisionedDevice();
  const [token, setToken] = useState('');
  const [provisioningInProgress, setProvisioningInProgress] = useState(false);

  // The document's key handler reads the latest values without being installed anew.
  const latest = useRef({ token, provisioningInProgress });
  latest.current = { token, provisioningInProgress };

  const save = useCallback(() => {
    emit('updated-token', { token: latest.current.token }).catch((e) => console.error('Failed to send the token', e));
    setProvisioningInProgress(true);
  }, []);

  useEffect(() => {
    const registration = listen('request-provisioning-token', () => setProvisioningInProgress(false));
    registration.catch((e) => console.error('Failed to listen for request-provisioning-token', e));
    return () => {
      registration.then(
        (id) => unlisten(id).catch((e) => console.error('Failed to stop listening', e)),
        () => undefined,
      );
    };
  }, []);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === 'Enter' && latest.current.token !== '' && !latest.current.provisioningInProgress) save();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [save]);

  const shown = !configured && provisionedDevice === undefined && testResults.length === 0;
  if (!shown) return null;
  return (
    <Column data-testid="provisioning-token">
      <AnimatedSmiley />
      <Field>
        <p>Please provide your provisioning token below</p>
        <FormControl onChange={setToken} />
      </Field>
      <Button
        text={provisioningInProgress ? '' : 'Save'}
        buttonType="primary"
        showLoader={provisioningInProgress}
        disabled={provisioningInProgress || token === ''}
        onClick={save}
      />
    </Column>
  );
}
