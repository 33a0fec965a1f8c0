import { useAtomValue } from 'jotai';
import { useTheme } from 'styled-components';
import { warningsAtom } from '../../atoms';
import { WarningMessageTriangle } from '../icons';
import { resolveWarningString } from '../strings/warnings';
import { MultipleMessages, SingleMessage } from './MessagePanel';

export function Warnings() {
  const warnings = useAtomValue(warningsAtom);
  const { colors } = useTheme();
  if (warnings.size === 0) return null;
  const texts = [...warnings].map(resolveWarningString);
  if (texts.length === 1) {
    return <SingleMessage colour={colors.warning} icon={<WarningMessageTriangle />} testId="warnings" text={texts[0]} />;
  }
  return (
    <MultipleMessages colour={colors.warning} icon={<WarningMessageTriangle />} testId="warnings" texts={texts} noun="Warnings" />
  );
}
