// A host of the tests' own: node running `script` with `fr` (the addon at
// addonPath) loaded and `say(value)` printing a JSON line, in `env`;
// { child, lines, exited }. Stopped by its pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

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

// The live processes of `program` whose DISPLAY is `display` (keepers of the
// clipboard or the keyboard on a test's own display).
export function processesOn(program, display) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === program &&
        fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`DISPLAY=${display}`) &&
        !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'));
    } catch {
      return false; // gone meanwhile
    }
  }).map(Number);
}
