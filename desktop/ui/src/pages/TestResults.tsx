import { useAtomValue } from 'jotai';
import styled from 'styled-components';
import { testResultsAtom } from '../atoms';
import { Divider, GappedContainer, ScrollContainer } from '../components/base';
import type { TestResult } from '../types';
import { splitTestResults, StateIcons } from './stateIcons';

const Line = styled.div`
  position: relative;
  display: flex;
  align-items: center;
  justify-content: space-between;
  margin-right: 12px;
  min-height: 16px;
`;

const Icon = styled.div`
  position: absolute;
  left: 0;
  display: flex;
`;

const Title = styled.span`
  margin-left: 32px;
  font-size: 12px;
`;

const Description = styled.span`
  font-size: 12px;
  color: ${({ theme }) => theme.colors.grayedText};
`;

const Services = styled(ScrollContainer)`
  padding: 3px 0;
  box-sizing: border-box;
`;

export function TestResultRow({ result }: { result: TestResult }) {
  return (
    <Line data-testid="test-result" role="listitem">
      <Icon>{StateIcons(result.state)}</Icon>
      <Title>{result.service_title}</Title>
      {result.state_description !== '' && <Description>{result.state_description}</Description>}
    </Line>
  );
}

export function TestResults() {
  const results = useAtomValue(testResultsAtom);
  const { core, services } = splitTestResults(results);
  if (core.length === 0 && services.length === 0) return null;
  return (
    <GappedContainer data-testid="test-results">
      {core.length > 0 && (
        <GappedContainer data-testid="core-results" role="list">
          {core.map((r, i) => (
            <TestResultRow key={`${r.service_uid}-${i}`} result={r} />
          ))}
        </GappedContainer>
      )}
      {core.length > 0 && services.length > 0 && <Divider visible />}
      {services.length > 0 && (
        <Services maxHeight={120}>
          <GappedContainer data-testid="service-results" role="list">
            {services.map((r, i) => (
              <TestResultRow key={`${r.service_uid}-${i}`} result={r} />
            ))}
          </GappedContainer>
        </Services>
      )}
    </GappedContainer>
  );
}
