// Runs one browser scenario against a server: node run.mjs <scenario> <base URL> <artifacts folder>
// The scenario is scenarios/<scenario>.mjs, whose default export is an async function given the
// harness (see harness.mjs). Prints "PASS <scenario>" and ends with 0 when it passes; any
// failure, console error or page error ends with 1 and its reason on stderr. Screenshots go to
// the artifacts folder as <scenario>-<step>.png.
import { runScenario } from './harness.mjs';

const [scenario, baseURL, artifacts] = process.argv.slice(2);
if (!scenario || !baseURL || !artifacts) {
  console.error('usage: node run.mjs <scenario> <base URL> <artifacts folder>');
  process.exit(2);
}
process.exit(await runScenario(scenario, baseURL, artifacts));
