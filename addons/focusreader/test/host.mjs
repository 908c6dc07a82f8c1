// A host of the tests' own: node running `script` with `fr` (the addon at
// addonPath) loaded and `say(value)` printing a JSON line, in `env`;
// { child, lines, exited }. Stopped by its pid.
import { spawn } from 'node:child_process';

import { onLines } from '../../../common/testing/node/support.mjs';

export function startHost(addonPath, script, env) {
  const child = spawn(process.execPath, ['-e', `
    const fr = require(process.argv[1]);
    const say = (value) => console.log(JSON.stringify(value));
    ${script}`, addonPath], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  onLines(child.stdout, (line) => {
    if (line) lines.push(JSON.parse(line));
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited };
}
