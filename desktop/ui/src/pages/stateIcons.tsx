import type { ReactNode } from 'react';
import { CircleLoader } from '../components/base';
import {
  FailedCircle,
  NotTestedCircle,
  PartiallyTestedCircle,
  SuccessCircle,
  TestedCircle,
} from '../components/icons';
import { State, type TestResult } from '../types';

export const isCoreTest = (result: TestResult): boolean =>
  result.service_category === 'core' || result.service_category === 'scheduled';

/** The core group and the service group, each in the received order. */
export function splitTestResults(results: readonly TestResult[]): { core: TestResult[]; services: TestResult[] } {
  return { core: results.filter(isCoreTest), services: results.filter((r) => !isCoreTest(r)) };
}

/** The icon of a state; a state outside the table has none. */
export function StateIcons(state: string): ReactNode {
  switch (state) {
    case State.Good:
      return <SuccessCircle data-icon="success" />;
    case State.Tested:
      return <TestedCircle data-icon="tested" />;
    case State.PartiallyTested:
      return <PartiallyTestedCircle data-icon="partially-tested" />;
    case State.Error:
      return <FailedCircle data-icon="failed" />;
    case State.NotTested:
      return <NotTestedCircle data-icon="not-tested" />;
    case State.TestPending:
    case State.Offline:
    case State.Warning:
      return <CircleLoader />;
    default:
      return null;
  }
}
