import { useAtomValue } from 'jotai';
import styled, { useTheme } from 'styled-components';
import { errorsAtom } from '../../atoms';
import { invoke } from '../../ipc';
import { ErrorMessageType, type ErrorKind } from '../../types';
import { ErrorMessageCircle } from '../icons';
import { locationServicesDisabled, resolveErrorString } from '../strings/errors';
import { MultipleMessages, SingleMessage } from './MessagePanel';

/** Error kinds that make the home view hide its other panels. */
export const FatalErrors: ReadonlySet<ErrorKind> = new Set([ErrorMessageType.INSTALLATION_FAILED]);

export const hasFatalError = (errors: ReadonlySet<ErrorKind>): boolean => [...errors].some((e) => FatalErrors.has(e));

const SettingsLink = styled.a`
  color: ${({ theme }) => theme.colors.error};
  text-decoration: underline;
  font-weight: 700;
  cursor: pointer;
`;

function openLocationSettings() {
  // Neither waited for nor shown: the error leaves only when the desktop resolves it.
  invoke('open_location_settings').catch((e) => console.error('open_location_settings failed', e));
}

export function LocationServicesDisabledError() {
  const { colors } = useTheme();
  return (
    <SingleMessage
      colour={colors.error}
      icon={<ErrorMessageCircle />}
      testId="errors"
      role="alert"
      text={locationServicesDisabled}
      end={
        <SettingsLink role="link" onClick={openLocationSettings}>
          Settings
        </SettingsLink>
      }
    />
  );
}

export function SingleError({ text }: { text: string }) {
  return <SingleMessage colour={useTheme().colors.error} icon={<ErrorMessageCircle />} testId="errors" role="alert" text={text} />;
}

export function MultipleErrors({ texts }: { texts: string[] }) {
  return (
    <MultipleMessages colour={useTheme().colors.error} icon={<ErrorMessageCircle />} testId="errors" role="alert" texts={texts} noun="Errors" />
  );
}

export function Errors() {
  const errors = useAtomValue(errorsAtom);
  if (errors.size === 0) return null;
  if (errors.has(ErrorMessageType.LOCATION_SERVICES_DISABLED)) return <LocationServicesDisabledError />;
  const texts = [...errors].map(resolveErrorString);
  return texts.length === 1 ? <SingleError text={texts[0]} /> : <MultipleErrors texts={texts} />;
}
