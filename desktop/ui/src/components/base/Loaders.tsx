import styled, { keyframes } from 'styled-components';

const barOne = keyframes`
  0% { left: -35%; right: 100%; }
  60%, 100% { left: 100%; right: -90%; }
`;

const barTwo = keyframes`
  0% { left: -200%; right: 100%; }
  60%, 100% { left: 107%; right: -8%; }
`;

const Track = styled.div`
  position: relative;
  width: 160px;
  height: 6px;
  margin: 0 auto;
  border-radius: 3px;
  overflow: hidden;
  background: ${({ theme }) => theme.colors.trim};
`;

const Bar = styled.div`
  position: absolute;
  top: 0;
  bottom: 0;
  border-radius: 2px;
  background: ${({ theme }) => theme.colors.white};
`;

const BarOne = styled(Bar)`
  animation: ${barOne} 2.1s cubic-bezier(0.65, 0.815, 0.735, 0.395) infinite;
`;

const BarTwo = styled(Bar)`
  left: -200%;
  right: 100%;
  animation: ${barTwo} 2.1s cubic-bezier(0.165, 0.84, 0.44, 1) 1.15s infinite;
`;

/** An indeterminate progress bar. */
export function BarLoader() {
  return (
    <Track data-testid="bar-loader">
      <BarOne />
      <BarTwo />
    </Track>
  );
}

const rotate = keyframes`
  100% { transform: rotate(360deg); }
`;

const dash = keyframes`
  0% { stroke-dasharray: 1, 150; stroke-dashoffset: 0; }
  50% { stroke-dasharray: 90, 150; stroke-dashoffset: -35; }
  100% { stroke-dasharray: 90, 150; stroke-dashoffset: -125; }
`;

const Ring = styled.svg`
  flex: none;
  animation: ${rotate} 4s linear infinite;

  & .track {
    stroke: ${({ theme }) => theme.colors.trim};
  }

  & .path {
    stroke: ${({ theme }) => theme.colors.white};
    stroke-linecap: round;
    animation: ${dash} 2s ease-in-out infinite;
  }
`;

/** A 16 px spinning ring. */
export function CircleLoader() {
  return (
    <Ring
      width={16}
      height={16}
      viewBox="0 0 50 50"
      role="progressbar"
      aria-busy="true"
      aria-label="Loading"
      aria-live="polite"
    >
      <circle className="track" cx="25" cy="25" r="20" fill="none" strokeWidth="5" />
      <circle className="path" cx="25" cy="25" r="20" fill="none" strokeWidth="5" />
    </Ring>
  );
}
