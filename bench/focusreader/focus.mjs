// What the host waits for on its JavaScript thread: a 16 MiB pasteboard
// snapshot (in process, then on the X11 clipboard of a private Xvfb with
// xclip as the owner), and readFocusedElement round trips on the fake
// desktop (worker pool, main-thread focus check, promise).
//
//   node focus.mjs FOCUSREADER.node DESKTOP_TEST_DRIVER.node [rounds]
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const require = createRequire(import.meta.url);
const [addonArg, driverArg, roundsText, mode] = process.argv.slice(2);
const addonPath = path.resolve(addonArg);
const driverPath = path.resolve(driverArg);
const rounds = Number(roundsText ?? 200);
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const percentile = (list, p) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * p))];
const report = (name, times) =>
  console.log(`${name}: p50 ${percentile(times, 0.5).toFixed(3)} ms, p95 ${percentile(times, 0.95).toFixed(3)} ms (${times.length} runs)`);

const MiB = 1024 * 1024;

if (mode === 'x11') {
  // Child: DISPLAY names the private server; xclip owns 16 MiB of one type.
  const fr = require(addonPath);
  const times = [];
  for (let i = 0; i < Math.min(rounds, 10); i++) {
    const start = process.hrtime.bigint();
    const snapshot = fr.pasteboardSnapshot();
    times.push(ms(start));
    if (snapshot.itemCount !== 1) throw new Error('nothing was read from the clipboard');
    fr.pasteboardDiscardSnapshot(snapshot.token);
  }
  report('pasteboardSnapshot of 16 MiB, X11 clipboard (xclip owner)', times);
  process.exit(0);
}

const fr = require(addonPath);
const driver = require(driverPath);

driver.writePasteboardItems([{ 'public.png': Buffer.alloc(16 * MiB, 7) }]);
const snapshots = [];
for (let i = 0; i < Math.min(rounds, 50); i++) {
  const start = process.hrtime.bigint();
  const snapshot = fr.pasteboardSnapshot();
  snapshots.push(ms(start));
  fr.pasteboardDiscardSnapshot(snapshot.token);
}
report('pasteboardSnapshot of 16 MiB, in process', snapshots);

const pid = process.pid + 1_000_000;  // an application of the fake desktop only
driver.focusField(pid, 'field', { role: 'AXTextArea', title: 'Body', value: 'x'.repeat(4000), selection: [10, 0] });
const reads = [];
for (let i = 0; i < rounds; i++) {
  const start = process.hrtime.bigint();
  const element = await fr.readFocusedElement(pid, 500, 2000);
  reads.push(ms(start));
  fr.releaseElement(element.token);
}
report('readFocusedElement round trip', reads);

const plain = { ...process.env };
delete plain.LD_PRELOAD;
if (spawnSync('sh', ['-c', 'command -v Xvfb && command -v xclip'], { env: plain }).status !== 0) {
  console.log('pasteboardSnapshot on X11: skipped (Xvfb or xclip missing)');
  process.exit(0);
}
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], env: plain });
const display = await new Promise((resolve) => {
  let text = '';
  xvfb.stdio[3].on('data', (chunk) => {
    text += chunk;
    if (text.includes('\n')) resolve(text.trim());
  });
});
const x11 = { ...plain, DISPLAY: `:${display}` };
const owner = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i'], { stdio: ['pipe', 'ignore', 'ignore'], env: x11 });
owner.stdin.end(Buffer.alloc(16 * MiB, 7));
await new Promise((resolve) => setTimeout(resolve, 300));
const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), addonPath, driverPath, String(rounds), 'x11'], {
  env: { ...process.env, DISPLAY: `:${display}` }, stdio: 'inherit',
});
owner.kill('SIGKILL');
xvfb.kill('SIGKILL');
process.exit(child.status ?? 1);
