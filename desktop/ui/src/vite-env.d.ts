/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly TARNWICK_RELEASE_VERSION: string;
  readonly TARNWICK_ENVIRONMENT: string;
  readonly TARNWICK_ERROR_REPORT_DSN: string;
}
