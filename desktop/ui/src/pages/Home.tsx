import { useEffect } from 'react';
import styled from 'styled-components';
import { Footer } from '../components/Footer';
import { Header } from '../components/Header';
import { BarLoader } from '../components/base';
import { DeviceStatistics, Errors, hasFatalError, Warnings } from '../components/layouts';
import { emit } from '../ipc';
import { initErrorReporting, setReportingDevice } from '../utils/error';
import { useDesktopEventListeners, useProvisionedDevice } from '../utils/hooks';
import { ProvisioningToken } from './ProvisioningToken';
import { TestResults } from './TestResults';

const Content = styled.div`
  display: flex;
  flex-direction: column;
  gap: 22px;
`;

/** The bar loader shows while the program is configured but has nothing to show yet. */
export const showsLoader = (configured: boolean, testResults: number, errors: number, warnings: number): boolean =>
  configured && testResults === 0 && errors === 0 && warnings === 0;

export function Home() {
  // Effects run in this order once the children's have: listeners, the device, reporting, "app-live".
  const { configured, testResults, errors, warnings } = useDesktopEventListeners();
  const { provisionedDevice } = useProvisionedDevice();

  useEffect(() => {
    initErrorReporting();
    emit('app-live', '').catch((e) => console.error('Failed to emit app-live', e));
  }, []);

  useEffect(() => {
    setReportingDevice(provisionedDevice);
  }, [provisionedDevice]);

  const fatal = hasFatalError(errors);
  return (
    <>
      <Header />
      <Content>
        {showsLoader(configured, testResults.length, errors.size, warnings.size) && <BarLoader />}
        <Errors />
        <Warnings />
        {!fatal && (
          <>
            <TestResults />
            <DeviceStatistics />
            <ProvisioningToken />
          </>
        )}
      </Content>
      <Footer />
    </>
  );
}
