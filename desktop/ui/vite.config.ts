import { defineConfig } from 'vitest/config';

// Build settings come from the environment CMake runs the build in. Each is written into the bundle
// as a literal, and only these three: the rest of the build machine's environment stays out of it.
const setting = (name: string): string => process.env[name] ?? '';

export default defineConfig({
  base: '/',
  // esbuild's own JSX transform: no React plugin, no Fast Refresh preamble (which would need an
  // inline script the window's content-security policy refuses).
  esbuild: { jsx: 'automatic' },
  define: {
    'import.meta.env.TARNWICK_RELEASE_VERSION': JSON.stringify(setting('TARNWICK_RELEASE_VERSION')),
    'import.meta.env.TARNWICK_ENVIRONMENT': JSON.stringify(setting('TARNWICK_ENVIRONMENT')),
    'import.meta.env.TARNWICK_ERROR_REPORT_DSN': JSON.stringify(setting('TARNWICK_ERROR_REPORT_DSN')),
  },
  // The program built with TARNWICK_UI_DEV_SERVER loads http://127.0.0.1:5173/: that address exactly,
  // and a plain failure when the port is taken instead of another port the program does not know.
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    // Nothing becomes a data: URL: the policy allows fonts and scripts only from the page's own origin.
    assetsInlineLimit: 0,
    // One bundle by design: the page is served from the program itself, never over a network.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      // The router's "use client" marks mean nothing outside server rendering.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'happy-dom',
          include: ['src/**/*.test.{ts,tsx}'],
        },
      },
      {
        test: {
          name: 'e2e',
          environment: 'node',
          include: ['tests/e2e/**/*.test.ts'],
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
