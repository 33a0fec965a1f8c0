import type { SVGProps } from 'react';
import { useTheme } from 'styled-components';

type IconProps = SVGProps<SVGSVGElement>;

/** The product logo: our own single-colour mark (signal arcs over a dot) and the letters QEV. */
export function Logo(props: IconProps) {
  const { colors } = useTheme();
  return (
    <svg width={151} height={24} viewBox="0 0 151 24" fill="none" role="img" aria-label="Selka QEV" {...props}>
      <g fill={colors.white}>
        <circle cx="12" cy="18" r="3" />
        <path d="M5.1 11.1a9.8 9.8 0 0 1 13.8 0l-1.9 1.9a7.1 7.1 0 0 0-10 0z" />
        <path d="M1.2 7.2a15.3 15.3 0 0 1 21.6 0l-1.9 1.9a12.6 12.6 0 0 0-17.8 0z" />
        <path d="M41 2a10 10 0 0 1 7.8 16.3l3.1 3.1-2 2-3.1-3.1A10 10 0 1 1 41 2zm0 2.8a7.2 7.2 0 1 0 0 14.4 7.2 7.2 0 0 0 0-14.4z" />
        <path d="M57 2.4h14v2.8H59.9v5.4h9.9v2.8h-9.9v5.4H71v2.8H57z" />
        <path d="M74.5 2.4h3.1l5.8 15.4 5.8-15.4h3.1L85 21.6h-3.2z" />
        <rect x="98" y="11" width="53" height="2.4" rx="1.2" />
      </g>
    </svg>
  );
}

export function Cross(props: IconProps) {
  return (
    <svg width={20} height={20} viewBox="0 0 20 20" fill="none" {...props}>
      <path d="M5 5l10 10M15 5L5 15" stroke="#fff" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function ChevronRight({ size, ...props }: IconProps & { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 10 10" fill="none" {...props}>
      <path d="M3.5 1.5L7 5l-3.5 3.5" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function ErrorMessageCircle(props: IconProps) {
  const { colors } = useTheme();
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" {...props}>
      <path
        fill={colors.error}
        fillRule="evenodd"
        d="M8 1a7 7 0 1 1 0 14A7 7 0 0 1 8 1zm0 1.5a5.5 5.5 0 1 0 0 11 5.5 5.5 0 0 0 0-11zM7.25 4.5h1.5v4.5h-1.5zM8 10.25a1 1 0 1 1 0 2 1 1 0 0 1 0-2z"
      />
    </svg>
  );
}

export function WarningMessageTriangle(props: IconProps) {
  const { colors } = useTheme();
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" {...props}>
      <g stroke={colors.warning} strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round">
        <path d="M6.9 2.6a1.3 1.3 0 0 1 2.2 0l5.4 9.4a1.3 1.3 0 0 1-1.1 1.9H2.6A1.3 1.3 0 0 1 1.5 12z" />
        <path d="M8 6v3M8 11.3v.1" />
      </g>
    </svg>
  );
}

/** A circle open at its upper right, with a check mark whose long stroke runs into the opening. */
function CheckCircle({ colour, ...props }: IconProps & { colour: string }) {
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" {...props}>
      <g stroke={colour} strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round">
        <path d="M14.3 7.4v.6a6.3 6.3 0 1 1-3.7-5.7" />
        <path d="M14.3 2.9L8 9.2 6.1 7.3" />
      </g>
    </svg>
  );
}

export function SuccessCircle(props: IconProps) {
  return <CheckCircle colour={useTheme().colors.good} {...props} />;
}

export function TestedCircle(props: IconProps) {
  return <CheckCircle colour={useTheme().colors.infoBlue} {...props} />;
}

export function PartiallyTestedCircle(props: IconProps) {
  return <CheckCircle colour={useTheme().colors.warning} {...props} />;
}

/** A closed circle with a mark inside. */
function MarkedCircle({ colour, mark, ...props }: IconProps & { colour: string; mark: string }) {
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" fill="none" {...props}>
      <g stroke={colour} strokeWidth={1.5} strokeLinecap="round">
        <circle cx="8" cy="8" r="6.3" />
        <path d={mark} />
      </g>
    </svg>
  );
}

export function FailedCircle(props: IconProps) {
  return <MarkedCircle colour={useTheme().colors.error} mark="M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4" {...props} />;
}

export function NotTestedCircle(props: IconProps) {
  return <MarkedCircle colour={useTheme().colors.gray} mark="M5.3 8h5.4" {...props} />;
}
