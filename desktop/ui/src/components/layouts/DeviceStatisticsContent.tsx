import { useAtomValue } from 'jotai';
import { useState } from 'react';
import styled, { useTheme } from 'styled-components';
import { deviceStatisticsAtom } from '../../atoms';
import { State } from '../../types';
import { Divider, Modal } from '../base';
import { ChevronRight } from '../icons';
import { aggregateFromStats, plainRowsFromStats, type DeviceStatisticsAggregate } from './deviceStatistics';

/** The pill colour of a state. */
export function useStateColor(state: string): string {
  const { colors } = useTheme();
  switch (state) {
    case State.Offline:
      return colors.offline;
    case State.Good:
      return colors.good;
    case State.Warning:
      return colors.warning;
    case State.Error:
      return colors.error;
    default:
      return colors.offline;
  }
}

const Line = styled.div<{ $clickable?: boolean }>`
  display: flex;
  align-items: center;
  justify-content: space-between;
  margin: 12px 0;
  cursor: ${({ $clickable }) => ($clickable ? 'pointer' : 'auto')};
`;

const Start = styled.div`
  display: flex;
  align-items: center;
`;

const Pill = styled.div<{ $colour: string }>`
  flex: none;
  width: 24px;
  height: 6px;
  border-radius: 4px;
  background: ${({ $colour }) => $colour};
`;

const Title = styled.span`
  margin-left: 16px;
`;

const Value = styled.span`
  margin-left: 16px;
`;

function StatisticsRow({ title, state, value, onClick }: { title: string; state: State; value?: string; onClick?: () => void }) {
  const colour = useStateColor(state);
  return (
    <Line $clickable={onClick !== undefined} onClick={onClick} data-testid="statistics-row">
      <Start>
        <Pill $colour={colour} data-testid="pill" />
        <Title>{title}</Title>
      </Start>
      {onClick ? <ChevronRight size={10} /> : value ? <Value>{value}</Value> : null}
    </Line>
  );
}

function AggregateRow({ aggregate }: { aggregate: DeviceStatisticsAggregate }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <StatisticsRow title={aggregate.title} state={aggregate.state} onClick={() => setOpen(true)} />
      <Modal title={aggregate.title} isOpen={open} onClose={() => setOpen(false)}>
        {aggregate.rows.map((r) => (
          <StatisticsRow key={r.title} title={r.title} state={r.state} value={r.value} />
        ))}
      </Modal>
    </>
  );
}

export function DeviceStatisticsContent() {
  const stats = useAtomValue(deviceStatisticsAtom);
  if (stats === undefined) return null;
  return (
    <div data-testid="device-statistics">
      {aggregateFromStats(stats).map((a) => (
        <AggregateRow key={a.title} aggregate={a} />
      ))}
      {plainRowsFromStats(stats).map((r) => (
        <StatisticsRow key={r.title} title={r.title} state={r.state} value={r.value} />
      ))}
      <Divider />
    </div>
  );
}
