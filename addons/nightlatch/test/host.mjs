// The host for the tests that need one of their own (a signed copy of node
// inside an application folder, or a fresh process for the addon's one
// connection): it loads the addon and runs the scenario given as the body of
// an async function of (nightlatch, helpers), printing its result as JSON.
//
//   node host.mjs ADDON SCENARIO
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [addonPath, scenario] = process.argv.slice(2);
const nightlatch = require(addonPath);
const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;
const helpers = {
  // How a promise settled: its value, or its rejection's code and message.
  settle: (promise) => promise.then((value) => ({ value }), (error) => ({ code: error.code, message: error.message })),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => performance.now(),
};
const result = await new AsyncFunction('nightlatch', 'helpers', scenario)(nightlatch, helpers);
process.stdout.write(`${JSON.stringify(result ?? null)}\n`);
