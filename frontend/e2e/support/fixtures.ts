import fs from 'node:fs';
import path from 'node:path';
import { test as base } from '@playwright/test';
import { runFacts, type RunFacts } from './env';
import { waitForFreeRecogniser } from './recogniser';
import { type InstallationOptions, Zelmar } from './zelmar';

export { expect } from '@playwright/test';

// `zelmar`: a fresh installation of the application for the test, stopped
// afterwards; its logs (and the speech service's) are attached when the test
// fails, and the next test starts once the service's recogniser is free.
// `installation`: makes further installations with options (another
// executable, no FFmpeg on PATH), handled the same way. `facts`: what the
// global set-up prepared.
export const test = base.extend<{
  zelmar: Zelmar;
  installation: (options: InstallationOptions) => Zelmar;
  facts: RunFacts;
}>({
  facts: async ({}, use) => {
    await use(runFacts());
  },
  zelmar: async ({ installation }, use) => {
    await use(installation({}));
  },
  installation: async ({}, use, testInfo) => {
    const made: Zelmar[] = [];
    try {
      await use((options) => {
        const app = Zelmar.create(testInfo.title, options);
        made.push(app);
        return app;
      });
    } finally {
      for (const app of made) await app.stop();
      if (testInfo.status !== testInfo.expectedStatus) {
        for (const [i, app] of made.entries()) {
          await testInfo.attach(i === 0 ? 'zelmar.log' : `zelmar-${i + 1}.log`, {
            body: app.log(),
            contentType: 'text/plain',
          });
        }
        const serviceLog = path.join(runFacts().runDir, 'service.log');
        if (fs.existsSync(serviceLog)) {
          await testInfo.attach('service.log', { body: fs.readFileSync(serviceLog), contentType: 'text/plain' });
        }
      }
      if (made.length > 0) await waitForFreeRecogniser(runFacts());
    }
  },
});
