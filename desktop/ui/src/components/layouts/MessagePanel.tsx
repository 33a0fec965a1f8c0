// The one layout of the errors and the warnings panels, drawn in the colour of its kind.
import { useState, type ReactNode } from 'react';
import styled from 'styled-components';

const Panel = styled.div<{ $colour: string }>`
  position: relative;
  padding: 14px;
  border-radius: ${({ theme }) => theme.borderRadius.medium};
  overflow: hidden;
  background: ${({ $colour }) => `${$colour}20`};

  &::before {
    content: '';
    position: absolute;
    left: 0;
    top: 0;
    bottom: 0;
    width: 4px;
    background: ${({ $colour }) => $colour};
  }
`;

const Line = styled.div<{ $colour: string; $spread?: boolean }>`
  display: flex;
  align-items: center;
  justify-content: ${({ $spread }) => ($spread ? 'space-between' : 'flex-start')};
  color: ${({ $colour }) => $colour};
`;

const Group = styled.div`
  display: flex;
  align-items: center;

  /* The icon keeps its size however long the text beside it runs. */
  & > svg {
    flex-shrink: 0;
  }
`;

// A block of its own: WebKit's accessibility tree folds an inline element's text into the nearest
// block it exposes, and neither the alert nor the document exposes text, so a screen reader would
// find the panel but not its message.
const Text = styled.div<{ $colour: string }>`
  margin-left: 10px;
  color: ${({ $colour }) => $colour};
`;

const Box = styled.div<{ $colour: string }>`
  margin-top: 12px;
  padding: 12px;
  border-radius: ${({ theme }) => theme.borderRadius.medium};
  background: ${({ $colour }) => `${$colour}20`};
  color: ${({ $colour }) => $colour};
`;

const Mark = styled.span<{ $colour: string }>`
  color: ${({ $colour }) => $colour};
`;

export interface PanelProps {
  colour: string;
  icon: ReactNode;
  testId: string;
  // Screen readers announce an error as it appears, and a warning when they are next idle.
  role: 'alert' | 'status';
}

/** One message: the icon and its text, with optional content pushed to the right end. */
export function SingleMessage({ colour, icon, testId, role, text, end }: PanelProps & { text: string; end?: ReactNode }) {
  return (
    <Panel $colour={colour} data-testid={testId} role={role}>
      <Line $colour={colour} $spread={end !== undefined}>
        <Group>
          {icon}
          <Text $colour={colour}>{text}</Text>
        </Group>
        {end}
      </Line>
    </Panel>
  );
}

/**
 * Two or more messages: a summary "N <noun>" that opens into one box per message. The open flag
 * lives here, so it starts closed each time the summary is shown anew.
 */
export function MultipleMessages({ colour, icon, testId, role, texts, noun }: PanelProps & { texts: string[]; noun: string }) {
  const [open, setOpen] = useState(false);
  return (
    <Panel $colour={colour} data-testid={testId} role={role} onClick={() => setOpen((o) => !o)} style={{ cursor: 'pointer' }}>
      <Line $colour={colour} $spread>
        <Group>
          {icon}
          <Text $colour={colour}>
            {texts.length} {noun}
          </Text>
        </Group>
        <Mark $colour={colour}>{open ? '▾' : '▸'}</Mark>
      </Line>
      {open &&
        texts.map((text, i) => (
          <Box $colour={colour} key={i} data-testid="message-box">
            {text}
          </Box>
        ))}
    </Panel>
  );
}
