import { useAtomValue } from 'jotai';
import { useTheme } from 'styled-components';
import { warningsAtom } from '../../atoms';
import { WarningMessageTriangle } from '../icons';
import { resolveWarningString } from '../strings/warnings';
import { MultipleMessages, SingleMessage } from './MessagePanel';

export function SingleWarning({ text }: { text: string }) {
  return <SingleMessage colour={useTheme().colors.warning} icon={<WarningMessageTriangle />} testId="warnings" role="status" text={text} />;
}

export function MultipleWarnings({ texts }: { texts: string[] }) {
  return (
    <MultipleMessages colour={useTheme().colors.warning} icon={<WarningMessageTriangle />} testId="warnings" role="status" texts={texts} noun="Warnings" />
  );
}

export function Warnings() {
  const warnings = useAtomValue(warningsAtom);
  if (warnings.size === 0) return null;
  const texts = [...warnings].map(resolveWarningString);
  return texts.length === 1 ? <SingleWarning text={texts[0]} /> : <MultipleWarnings texts={texts} />;
}
