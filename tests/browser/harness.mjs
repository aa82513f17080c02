// The browser harness of the end-to-end tests: Debian's Chromium, headless, driven through
// playwright-core. A scenario gets one page and the helpers below; every console error and
// uncaught page error fails it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.VUZ_CHROMIUM || '/usr/bin/chromium';
const STEP_TIMEOUT = 15000;

export async function runScenario(name, baseURL, artifacts) {
  fs.mkdirSync(artifacts, { recursive: true });
  const here = path.dirname(fileURLToPath(import.meta.url));
  const scenario = (await import(pathToFileURL(path.join(here, 'scenarios', name + '.mjs')).href)).default;
  // The tests run as root inside a network namespace: Chromium's sandbox needs user namespaces
  // that such a run does not have.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
                                          args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const problems = [];
  let shot = 0;
  try {
    const context = await browser.newContext({ baseURL });
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT);
    page.on('console', (message) => {
      if (message.type() === 'error')
        problems.push('console error: ' + message.text());
    });
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    const harness = {
      page,
      context,
      baseURL,
      // A screenshot of the page as <scenario>-<nn>-<step>.png.
      async screenshot(step) {
        shot += 1;
        const file = path.join(artifacts, `${name}-${String(shot).padStart(2, '0')}-${step}.png`);
        await page.screenshot({ path: file, fullPage: true });
        return file;
      },
      // Waits until the page's title is the text (meta refreshes move pages on their own).
      async waitForTitle(title) {
        await page.waitForFunction((expected) => document.title === expected, title);
      },
      // Fails the scenario unless the condition holds.
      check(condition, what) {
        if (!condition)
          throw new Error('check failed: ' + what);
      },
    };
    await scenario(harness);
    await context.close();
  } catch (error) {
    problems.push(error && error.stack ? error.stack : String(error));
  } finally {
    await browser.close();
  }
  if (problems.length) {
    console.error(`FAIL ${name}\n` + problems.join('\n'));
    return 1;
  }
  console.log(`PASS ${name}`);
  return 0;
}
