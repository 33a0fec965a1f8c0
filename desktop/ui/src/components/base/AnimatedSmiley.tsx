import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import styled from 'styled-components';

const head = 110;
const eye = 8;
const eyeOffset = 17;
const mouthOffset = 5;
const mouthRounding = 5;
const smileBorder = 2;
export const eyeFactor = Math.PI / 42;
export const mouthFactor = (Math.PI / 42) * Math.SQRT1_2;
const mouthHeight = head / 4 - mouthRounding;

export interface Point {
  x: number;
  y: number;
}

/** Top-left corner of a face part, relative to the head's, for the pointer at `pointer`. */
export function partPosition(pointer: Point, centre: Point, offset: Point, factor: number): { left: number; top: number } {
  const dx = (pointer.x - centre.x) * factor;
  const dy = (pointer.y - centre.y) * factor;
  return { left: head / 2 + offset.x - eye / 2 + dx, top: head / 2 + offset.y + dy };
}

const Head = styled.div`
  position: relative;
  flex: none;
  width: ${head}px;
  height: ${head}px;
  border-radius: 50%;
  background: ${({ theme }) => theme.colors.good};
`;

const Eye = styled.div`
  position: absolute;
  width: ${eye}px;
  height: ${eye}px;
  border-radius: 50%;
  background: ${({ theme }) => theme.colors.black};
`;

const Mouth = styled.div`
  position: absolute;
  width: ${head}px;
  height: ${mouthHeight}px;
  overflow: hidden;
`;

const Smile = styled.div`
  position: absolute;
  bottom: 0;
  left: ${mouthHeight}px;
  width: 60px;
  height: 55px;
  box-sizing: border-box;
  border-radius: 50%;
  border: ${smileBorder}px solid ${({ theme }) => theme.colors.black};
`;

/** A face whose eyes and mouth follow the pointer. */
export function AnimatedSmiley() {
  const ref = useRef<HTMLDivElement>(null);
  const [centre, setCentre] = useState<Point>({ x: 0, y: 0 });
  const [pointer, setPointer] = useState<Point>({ x: 0, y: 0 });

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    if (!box) return;
    const c = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    setCentre(c);
    setPointer(c);
  }, []);

  useEffect(() => {
    const onMove = (e: PointerEvent) => setPointer({ x: e.clientX, y: e.clientY });
    window.addEventListener('pointermove', onMove);
    return () => window.removeEventListener('pointermove', onMove);
  }, []);

  const left = partPosition(pointer, centre, { x: -eyeOffset, y: -eyeOffset }, eyeFactor);
  const right = partPosition(pointer, centre, { x: eyeOffset, y: -eyeOffset }, eyeFactor);
  const mouth = partPosition(pointer, centre, { x: -50, y: mouthOffset }, mouthFactor);
  return (
    <Head ref={ref} data-testid="smiley">
      <Eye data-testid="left-eye" style={{ left: left.left, top: left.top }} />
      <Eye data-testid="right-eye" style={{ left: right.left, top: right.top }} />
      <Mouth data-testid="mouth" style={{ left: mouth.left, top: mouth.top }}>
        <Smile />
      </Mouth>
    </Head>
  );
}
