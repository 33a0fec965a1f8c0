import { atom } from 'jotai';
import type {
  DeviceInformation,
  DeviceStatistics,
  ErrorKind,
  Preferences,
  ProvisionedDevice,
  TestResult,
  WarningKind,
} from './types';

// Cells are replaced, never changed in place: a set that changes is a new set.
export const configuredAtom = atom(false);
export const errorsAtom = atom<ReadonlySet<ErrorKind>>(new Set<ErrorKind>());
export const warningsAtom = atom<ReadonlySet<WarningKind>>(new Set<WarningKind>());
export const testResultsAtom = atom<readonly TestResult[]>([]);
export const deviceStatisticsAtom = atom<DeviceStatistics | undefined>(undefined);
export const provisionedDeviceAtom = atom<ProvisionedDevice | undefined>(undefined);
export const preferences = atom<Preferences>({ showAdvancedSection: true, customLogoUrl: null });
/** undefined: not asked yet; null: no custom logo; text: the image source. */
export const customLogoAtom = atom<string | null | undefined>(undefined);
export const deviceInformationAtom = atom<DeviceInformation | undefined>(undefined);
export const gettingDeviceInformationAtom = atom(false);
