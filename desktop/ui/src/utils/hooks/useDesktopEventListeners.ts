import { useAtom } from 'jotai';
import { useEffect } from 'react';
import {
  configuredAtom,
  deviceStatisticsAtom,
  errorsAtom,
  testResultsAtom,
  warningsAtom,
} from '../../atoms';
import { currentWindow, listen, unlisten, type BridgeEvent } from '../../ipc';
import type { TestResult } from '../../types';
import { isProvisioningError, parseDeviceStatistics, parseMessageKind, withKind, withoutKind } from './messages';

/** Registers the home view's eight listeners and returns the cells they fill. */
export function useDesktopEventListeners() {
  const [configured, setConfigured] = useAtom(configuredAtom);
  const [testResults, setTestResults] = useAtom(testResultsAtom);
  const [warnings, setWarnings] = useAtom(warningsAtom);
  const [errors, setErrors] = useAtom(errorsAtom);
  const [deviceStatistics, setDeviceStatistics] = useAtom(deviceStatisticsAtom);

  useEffect(() => {
    const handlers: Record<string, (event: BridgeEvent<unknown>) => void> = {
      warning: ({ payload }) => {
        const kind = parseMessageKind(payload);
        if (kind !== undefined) setWarnings((set) => withKind(set, kind));
      },
      warning_resolved: ({ payload }) => {
        const kind = parseMessageKind(payload);
        if (kind !== undefined) setWarnings((set) => withoutKind(set, kind));
      },
      runtime_error: ({ payload }) => {
        const kind = parseMessageKind(payload);
        if (kind === undefined) return;
        if (isProvisioningError(kind)) setConfigured(false);
        setErrors((set) => withKind(set, kind));
      },
      runtime_error_resolved: ({ payload }) => {
        const kind = parseMessageKind(payload);
        if (kind !== undefined) setErrors((set) => withoutKind(set, kind));
      },
      configured: () => setConfigured(true),
      service_states: ({ payload }) => {
        if (Array.isArray(payload)) {
          setTestResults(payload as TestResult[]);
        } else {
          console.error('service_states payload is not an array', payload);
        }
      },
      device_statistics: ({ payload }) => {
        const statistics = parseDeviceStatistics(payload);
        if (statistics !== undefined) setDeviceStatistics(statistics);
      },
      focus_window: () => {
        currentWindow
          .show()
          .then(() => currentWindow.setFocus())
          .catch((e) => console.error('Failed to show or focus window on single-instance-triggered event', e));
      },
    };

    // Each registration stands alone: one that fails leaves only its own event unheard.
    const registrations = Object.entries(handlers).map(([name, handler]) => {
      const registration = listen(name, handler);
      registration.catch((e) => console.error(`Failed to listen for ${name}`, e));
      return registration;
    });
    void Promise.allSettled(registrations);

    return () => {
      for (const registration of registrations) {
        registration.then(
          (id) => unlisten(id).catch((e) => console.error('Failed to stop listening', e)),
          () => undefined,
        );
      }
    };
  }, [setConfigured, setDeviceStatistics, setErrors, setTestResults, setWarnings]);

  return { configured, testResults, warnings, errors, deviceStatistics };
}
