// Workers terminated while they call the addon, hundreds of times over: the
// longest of soundtap's suites, kept apart so that its limit is its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addonPath, child } from './child.mjs';

// Workers whose wrappers ask for the permissions over and over, each
// terminated at a random point of its calls (a promise refused as the Worker
// ends, a throw refused with it): node lives, no Worker's thread stays, and
// the main thread's wrapper still answers.
test('Workers terminated in the middle of getPermissions leave node and the main thread working', () => {
  const support = new URL('../../../common/testing/node/support.mjs', import.meta.url).href;
  const run = child(`
    driver.permissions({ microphoneStatus: 3, preflight: 1 });
    const main = new soundtap.AudioWrapper();
    (async () => {
      const { terminateWhileCalling, threadCount, waitFor } = await import(${JSON.stringify(support)});
      const first = JSON.stringify({ ...await main.getPermissions() });
      const threads = threadCount();
      // Node alone (a built-in module called the same way) first: what its
      // Workers leave behind is the measure the addon's are held to.
      const alone = '(m) => Promise.resolve(m.cpus().length)';
      await terminateWhileCalling({ addon: 'node:os', rounds: 10, call: alone });
      const start = process.memoryUsage().rss;
      await terminateWhileCalling({ addon: 'node:os', rounds: 60, call: alone });
      const middle = process.memoryUsage().rss;
      const calling = await terminateWhileCalling({ addon: ${JSON.stringify(addonPath)}, rounds: 60,
        call: '(s) => (globalThis.wrapper ??= new s.AudioWrapper()).getPermissions()' });
      await waitFor(() => threadCount() <= threads, 'the Workers\\' threads to end');
      // An environment kept per Worker would be megabytes each, sixty times.
      const bounded = process.memoryUsage().rss - middle <= Math.max(0, middle - start) + 48 * 1024 * 1024;
      const next = JSON.stringify({ ...await main.getPermissions() });
      main.dispose();
      console.log(JSON.stringify({ calling: calling >= 40, same: first === next, next, bounded }));
    })();`);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()),
    { calling: true, same: true, next: '{"audio":"denied","microphone":"authorized"}', bounded: true });
});

// Lines of the one engine reach every environment's log channel, also one
// whose Worker's JavaScript has just stopped: two Workers at a time set a
// log callback, start a capture (its lines going to both) and are
// terminated together, until the late delivery would have shown.
test('log lines for Workers terminated two at a time reach nobody and crash nothing', () => {
  const run = child(`
    const { Worker } = require('node:worker_threads');
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    const main = new soundtap.AudioWrapper();
    let heard = 0;
    main.setLogCallback(() => { heard++; });
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const w = new (require(workerData).AudioWrapper)();
      w.setLogCallback(() => {});
      w.startMicrophoneCaptureWithPromise(() => {}).then(() => {}, () => {});
      parentPort.postMessage('started');\`;
    const worker = () => {
      const w = new Worker(source, { eval: true, workerData: ${JSON.stringify(addonPath)} });
      w.on('error', () => {});
      return w;
    };
    (async () => {
      let ended = 0;
      for (let round = 0; round < 900; round++) {
        const pair = [worker(), worker()];
        if (round % 3 !== 0) await new Promise((resolve) => pair[round % 2].once('message', resolve));
        ended += (await Promise.all(pair.map((w) => w.terminate()))).length;
      }
      const before = heard;
      const buffers = [];
      await main.startMicrophoneCaptureWithPromise((buffer) => buffers.push(buffer));
      driver.inject(3, 480);
      driver.drain();
      for (let i = 0; i < 1000 && (buffers.length < 3 || heard === before); i++) await turns();
      main.stopMicrophoneCapture();
      main.dispose();
      console.log(JSON.stringify({ ended, heard: heard > before, buffers: buffers.length }));
    })();`);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()), { ended: 1800, heard: true, buffers: 3 });
});
