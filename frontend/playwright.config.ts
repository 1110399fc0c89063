import { defineConfig } from '@playwright/test';

// The end-to-end suite drives the real application (browser mode) and the
// reference speech service with the system's FFmpeg. Each test starts its own
// application with fresh folders; the speech service is shared by the run.
// One worker: the pipeline is CPU-heavy and the service port is fixed by the
// application's build.
export default defineConfig({
  testDir: './e2e',
  testMatch: '**/*.e2e.ts',
  globalSetup: './e2e/global-setup.ts',
  fullyParallel: false,
  workers: 1,
  forbidOnly: !!process.env.CI,
  retries: 0,
  timeout: 120_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  outputDir: './e2e/.results',
  use: {
    browserName: 'chromium',
    headless: true,
    locale: 'en-US',
    viewport: { width: 1200, height: 920 },
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
    launchOptions: {
      // Debian's Chromium; the suite never downloads a browser of its own.
      executablePath: process.env.ZELMAR_E2E_CHROMIUM || '/usr/bin/chromium',
      // Running as root (CI) needs the sandbox off.
      args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    },
  },
});
