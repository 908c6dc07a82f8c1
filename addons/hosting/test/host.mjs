// A host whose Workers each load one addon (the target), call every export
// its README lets a Worker call, and end by themselves or are terminated at
// random points, while this thread loads the other addons in the order
// given. Then this thread loads the rest, drives the main queue, activates
// the application, calls every export itself and waits for the answers of
// the addons' threads, pool and timers. Prints a JSON line: whether the
// target was still mapped once its Workers had ended, and each addon's
// mapping at the end.
//   node host.mjs <target> <order: names, "driver" for the UI test driver> <preloaded> <seed>
// The first <preloaded> of the order are loaded before the first Worker
// starts: the definitions an addon shares with those (the C++ runtime's
// unique symbols) are theirs then, which leaves the loader free to unmap it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { ADDONS, MAIN_THREAD_ONLY, addonPath, callAll, load } from './calls.mjs';

const require = createRequire(import.meta.url);
const [target, orderText, preloadedText, seedText] = process.argv.slice(2);
const order = orderText.split(',');
const preloaded = Number(preloadedText);
let seed = Number(seedText);
const random = () => {
  seed = (seed * 48271) % 2147483647;
  return seed / 2147483647;
};
const turn = () => new Promise((resolve) => setImmediate(resolve));

const mapped = (name) => {
  const file = fs.realpathSync(addonPath(name));
  return fs.readFileSync('/proc/self/maps', 'utf8').split('\n').some((line) => line.endsWith(` ${file}`));
};

// A connected local socket for originprobe, a token with credentials to
// import for vaultintake, the window handle once the driver made a window.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hosting-'));
const server = net.createServer(() => {}).listen(path.join(dir, 'peer.sock'));
await new Promise((resolve) => server.once('listening', resolve));
const client = net.connect(path.join(dir, 'peer.sock'));
await new Promise((resolve) => client.once('connect', resolve));
const context = { pid: process.pid, fd: client._handle.fd, token: crypto.randomUUID(), handle: Buffer.alloc(8) };

const loaded = {};
function loadOnMain(name) {
  if (name in loaded) return;
  if (name === 'driver') {
    const driver = loaded.driver = require(process.env.UI_TEST_DRIVER);
    driver.setSystemVersion(26, 0, 0);
    driver.registerImportData(context.token, JSON.stringify({ accounts: [] }));
    context.handle = driver.createWindow([100, 100, 800, 600]).handle;
    return;
  }
  loaded[name] = load(name);
}

// The Workers: the last ends by itself, the others are terminated after a
// random number of this thread's turns (the first maybe while it loads the
// addon), with an addon of the order loaded now and then meanwhile.
const ROUNDS = 4;
let next = 0;
while (next < preloaded) loadOnMain(order[next++]);
for (let round = 0; round < ROUNDS; round++) {
  const endsItself = round === ROUNDS - 1;
  const worker = new Worker(new URL('./worker.mjs', import.meta.url),
    { workerData: { name: target, context, endsItself } });
  worker.on('error', () => {});
  const ended = new Promise((resolve) => worker.once('exit', resolve));
  if (round !== 0) await Promise.race([new Promise((resolve) => worker.once('message', resolve)), ended]);
  for (let turns = Math.floor(random() * 8); turns > 0; turns--) {
    await turn();
    if (random() < 0.4 && next < order.length) loadOnMain(order[next++]);
  }
  if (!endsItself) await worker.terminate();
  await ended;
}
const stayed = mapped(target);

// The main thread's part: the rest loaded (the queue driven), the
// application activated, every export called here; what the Workers left
// on the queue, the pool, timers and the addons' threads runs meanwhile.
for (const name of [...order, ...ADDONS]) loadOnMain(name);
loaded.driver.setActive(false);
loaded.driver.setActive(true);
for (const name of ADDONS) callAll(name, loaded[name], context);
// Answers that come after what the Workers left: the answer threads take
// peers in order, the XPC client its calls, the pool its work.
await loaded.originprobe.socketPeer(context.fd);
await loaded.nightlatch.version().catch(() => {});
await new Promise((resolve) => loaded.vaultintake.importCredentials(context.token, resolve));
// A focus retry period (250 ms) and more, for the timers the activation
// started, then the host's own focus asked again.
await new Promise((resolve) => setTimeout(resolve, 300));
await loaded.focusreader.frontmostApp();
for (let i = 0; i < 10; i++) await turn();

console.log(JSON.stringify({ target, stayed, mapped: Object.fromEntries(ADDONS.map((name) => [name, mapped(name)])) }));
client.destroy();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
