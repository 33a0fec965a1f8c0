export { About } from './about';
export { Home } from './Home';
export { ProvisioningToken } from './ProvisioningToken';
export { TestResultRow, TestResults } from './TestResults';
