import fs from 'node:fs';
import path from 'node:path';
import { test as base } from '@playwright/test';
import { runFacts, type RunFacts } from './env';
import { Zelmar } from './zelmar';

export { expect } from '@playwright/test';

// `zelmar`: a fresh installation of the application for the test, stopped
// afterwards; its logs (and the speech service's) are attached when the test
// fails. `facts`: what the global set-up prepared.
export const test = base.extend<{ zelmar: Zelmar; facts: RunFacts }>({
  facts: async ({}, use) => {
    await use(runFacts());
  },
  zelmar: async ({}, use, testInfo) => {
    const app = Zelmar.create(testInfo.title);
    try {
      await use(app);
    } finally {
      await app.stop();
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('zelmar.log', { body: app.log(), contentType: 'text/plain' });
        const serviceLog = path.join(runFacts().runDir, 'service.log');
        if (fs.existsSync(serviceLog)) {
          await testInfo.attach('service.log', { body: fs.readFileSync(serviceLog), contentType: 'text/plain' });
        }
      }
    }
  },
});
