export * as errors from './errors';
export * as warnings from './warnings';
