import * as Sentry from '@sentry/react';
import type { ProvisionedDevice } from '../../types';

/** The browser client's options from the build settings, or undefined when it is not to start. */
export function reportingOptions(settings: {
  production: boolean;
  dsn: string;
  environment: string;
  version: string;
}): Sentry.BrowserOptions | undefined {
  if (!settings.production || settings.dsn === '') {
    return undefined;
  }
  const options: Sentry.BrowserOptions = {
    dsn: settings.dsn,
    release: `qev-agent@${settings.version}`,
  };
  // Unset: the client's own default environment ("production").
  if (settings.environment !== '') {
    options.environment = settings.environment;
  }
  return options;
}

let started = false;

/** Starts the browser client once per page, in production builds with a report address. */
export function initErrorReporting(): void {
  if (started) return;
  const options = reportingOptions({
    production: import.meta.env.PROD,
    dsn: import.meta.env.TARNWICK_ERROR_REPORT_DSN,
    environment: import.meta.env.TARNWICK_ENVIRONMENT,
    version: import.meta.env.TARNWICK_RELEASE_VERSION,
  });
  if (options === undefined) return;
  started = true;
  Sentry.init(options);
}

/** Tags later reports with the device, as the desktop program's reports are. */
export function setReportingDevice(device: ProvisionedDevice | undefined): void {
  if (!started || !device?.uid) return;
  Sentry.setUser({ id: device.uid });
  Sentry.setTags({
    device_uid: device.uid,
    customer_uid: device.customer_uid,
    sensor_gateway_url: device.sensor_gateway_url,
  });
}
