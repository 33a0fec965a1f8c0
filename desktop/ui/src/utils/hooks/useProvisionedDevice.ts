import { useAtom, useAtomValue } from 'jotai';
import { useEffect } from 'react';
import { configuredAtom, errorsAtom, provisionedDeviceAtom } from '../../atoms';
import { invoke } from '../../ipc';
import type { ProvisionedDevice } from '../../types';

/**
 * Asks for the stored device on mount and whenever the error set or the configured flag holds a new
 * value. Until a device is stored the command fails: the cell then keeps what it had.
 */
export function useProvisionedDevice() {
  const [provisionedDevice, setProvisionedDevice] = useAtom(provisionedDeviceAtom);
  const errors = useAtomValue(errorsAtom);
  const configured = useAtomValue(configuredAtom);

  useEffect(() => {
    invoke<ProvisionedDevice>('get_provisioned_device')
      .then((device) => setProvisionedDevice(device))
      .catch((e) => console.error('get_provisioned_device failed', e));
  }, [errors, configured, setProvisionedDevice]);

  return { provisionedDevice };
}
