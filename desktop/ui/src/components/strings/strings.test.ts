import { describe, expect, test } from 'vitest';
import { resolveErrorString } from './errors';
import { resolveWarningString } from './warnings';

describe('error texts', () => {
  test.each([
    [0, 'An error occurred please contact support'],
    [1, 'Failed to retrieve device MAC address'],
    [2, 'Invalid provisioning token provided'],
    [3, 'Failed to provision device'],
    [4, 'Failed to retrieve test config'],
    [5, 'Failed to upload test results'],
    [6, 'An error occurred please contact support'],
    [7, 'Unable to contact the QEV Cloud Platform'],
    [8, 'Installation corrupted, please reinstall the agent'],
    [9, 'Location services are disabled'],
    [10, 'System time is out of sync'],
    [11, 'No network connection'],
    [12, 'You are not authorized to access the application. Please contact the support team for further assistance.'],
    [13, 'An error occurred during installation.'],
    [14, 'An error occurred please contact support'],
    [-1, 'An error occurred please contact support'],
  ])('kind %i', (kind, text) => expect(resolveErrorString(kind)).toBe(text));
});

describe('warning texts', () => {
  test.each([
    [0, 'No test configuration found for this device'],
    [1, 'Current network not configured for testing'],
    [2, 'Unknown warning'],
    [3, 'Testing is disabled for this device'],
    [4, '802.1x configuration detected. The agent will not run tests while connected via Ethernet.'],
    [5, 'Unknown warning'],
  ])('kind %i', (kind, text) => expect(resolveWarningString(kind)).toBe(text));
});
