// Every export of every addon, loaded together into one host, under a
// per-user limit of processes and threads swept upwards from 4: each call
// answers or throws a JavaScript error, and none ends node, whichever of the
// threads the addons and the libraries under them start is the one refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runUnderThreadLimit, sweepThreadLimits } from '../../common/testing/node/support.mjs';
import { hostEnvironment } from './test/environment.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hosting-limit-'));
// The hosts run as users of their own, with this process's environment.
const environment = hostEnvironment(dir);
for (const name of Object.keys(process.env)) if (!(name in environment)) delete process.env[name];
Object.assign(process.env, environment);

const calls = new URL('./test/calls.mjs', import.meta.url).href;
// Lines: "started" once node's own threads run, then "<addon> loading",
// "<addon> loaded" or "<addon> load threw <class>: <message>", "<addon>.<export> answered" or
// "<addon>.<export> threw <class>: <message>", and "done".
const script = `(async () => {
  const { ADDONS, load, callAll } = await import(${JSON.stringify(calls)});
  const fs = require('node:fs');
  const net = require('node:net');
  const crypto = require('node:crypto');
  // Node's own worker pool, whose threads node cannot do without (it aborts):
  // started before anything of ours.
  await fs.promises.stat('/');
  // A connected local socket, in the abstract namespace: no file to leave.
  const name = '\\0hosting-limit-' + process.pid;
  const [a, b] = await new Promise((resolve) => {
    let client;
    const server = net.createServer((socket) => resolve([socket, client]));
    server.listen(name, () => { client = net.connect(name); });
  });
  const context = { pid: process.pid, fd: b._handle.fd, token: crypto.randomUUID(), handle: Buffer.alloc(8) };
  console.log('started');
  const outcome = (error) => \`threw \${error?.constructor?.name}: \${error?.message}\`;
  try {
    const driver = require(process.env.UI_TEST_DRIVER);
    driver.setSystemVersion(26, 0, 0);
    driver.registerImportData(context.token, JSON.stringify({ accounts: [] }));
    context.handle = driver.createWindow([100, 100, 800, 600]).handle;
  } catch (error) {
    console.log('driver', outcome(error));
  }
  for (const name of ADDONS) {
    let addon;
    console.log(name, 'loading');
    try {
      addon = load(name);
      console.log(name, 'loaded');
    } catch (error) {
      console.log(name, 'load', outcome(error));
      continue;
    }
    callAll(name, addon, context, (exported, result) =>
      console.log(\`\${name}.\${exported}\`, result === 'answered' ? result : outcome(result)));
  }
  // What the calls started (pool work, the addons' threads, timers) runs.
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setTimeout(resolve, 300));
  console.log('done');
  process.exit(0);
})();`;

// Each line of a host's answers but the ones that only say it started or ended.
const answers = (run) => run.stdout.split('\n')
  .filter((line) => line && line !== 'started' && line !== 'done' && !line.endsWith(' loading'));
// The addon a host was loading or calling when it ended.
const lastAddon = (run) => [...run.stdout.matchAll(/^(\S+) loading$/gm)].pop()?.[1];
const thrownClass = (line) => / threw ([^:]*):/.exec(line)?.[1];

const unlimited = await runUnderThreadLimit(4000, script);
// Every limit from 4 to 40, whatever the ones below it gave: a thread refused
// at one limit is not the one refused at another.
const runs = await sweepThreadLimits(4, 40, script, () => false);
fs.rmSync(dir, { recursive: true, force: true });

test('under a per-user process limit every export answers or throws a JavaScript error', () => {
  assert.match(unlimited.stdout, /^done$/m, unlimited.stderr);
  const failures = [];
  const reached = new Set();
  let started = 0;
  for (const [limit, run] of runs) {
    if (!/^started$/m.test(run.stdout)) continue;  // node itself could not start
    started++;
    const lines = answers(run);
    for (const line of lines) {
      reached.add(line.split(' ')[0]);
      const thrown = thrownClass(line);
      if (thrown !== undefined && !/Error$/.test(thrown)) failures.push(`limit ${limit}: ${line}`);
    }
    if (run.signal === null && /^done$/m.test(run.stdout)) continue;
    const last = lines.slice(-1)[0] ?? '';
    failures.push(`limit ${limit}: status ${run.status}, signal ${run.signal}, in ${lastAddon(run)} after ${last}: ` +
      run.stderr.slice(-1500));
  }
  assert.ok(started > 0, 'node started under some limit');
  assert.deepEqual(failures, []);
  // Every export was called under some limit.
  const all = answers(unlimited).map((line) => line.split(' ')[0]);
  assert.deepEqual(all.filter((name) => !reached.has(name)), []);
});
