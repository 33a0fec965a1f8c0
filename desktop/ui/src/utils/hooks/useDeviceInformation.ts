import { useAtom } from 'jotai';
import { useEffect } from 'react';
import { deviceInformationAtom, gettingDeviceInformationAtom } from '../../atoms';
import { invoke } from '../../ipc';
import type { DeviceInformation } from '../../types';

/** Asks for fresh device information each time its component mounts. */
export function useDeviceInformation() {
  const [deviceInformation, setDeviceInformation] = useAtom(deviceInformationAtom);
  const [gettingDeviceInformation, setGetting] = useAtom(gettingDeviceInformationAtom);

  useEffect(() => {
    setGetting(true);
    invoke<DeviceInformation>('get_device_ui_information')
      .then((value) => setDeviceInformation(value))
      .catch((e) => console.error('get_device_ui_information failed', e))
      .finally(() => setGetting(false));
  }, [setDeviceInformation, setGetting]);

  return { gettingDeviceInformation, deviceInformation };
}
