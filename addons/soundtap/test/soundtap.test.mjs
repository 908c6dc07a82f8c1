// soundtap as the host uses it: required by node, AudioWrapper constructed and
// driven through its methods, audio arriving at onData. The synthetic back
// end plays the devices; the driver scripts them and moves their clock.
// Checks on the exact bytes of standard error run in a child process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { sweepThreadLimits } from '../../../common/testing/node/support.mjs';
import { addonPath, child, driverPath, turns } from './child.mjs';

const require = createRequire(import.meta.url);
const driver = require(driverPath);
// Before the first use of the HAL; 125/3 makes the two millisecond conversions differ.
driver.useSynthetic({ timebase: [125, 3] });
const soundtap = require(addonPath);

const methods = [
  'setLogCallback', 'dispose', 'startMicrophoneCaptureWithPromise', 'stopMicrophoneCapture',
  'startCombinedCaptureWithPromise', 'stopCombinedCapture', 'listInputDevices', 'setPreferredInputDevice',
  'getPreferredInputDevice', 'getPermissions', 'requestPermissions',
];

const sine = (frequency, amplitude = 0.5) => ({ kind: 'sine', frequency, amplitude });
const mic = (id, extra = {}) => ({ id, name: `Mic ${id}`, inputChannels: 1, sampleRate: 48000, cycleFrames: 480, ...extra });

// Polls for an event; the limit only ends a wait that would otherwise hang,
// so it leaves room for a machine under load.
async function until(check, what) {
  const deadline = Date.now() + 30000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

// Everything the clock has moved so far has reached onData, or never will:
// the processing queue has run what it held, and its deliveries have crossed.
async function delivered() {
  driver.drain();
  await turns();
}

// One wrapper with its buffers and log lines; stopped and disposed at the end.
async function session(scenario, body) {
  driver.clearFaults();
  driver.load(scenario);
  driver.waitNotifications();
  const wrapper = new soundtap.AudioWrapper();
  const buffers = [];
  const lines = [];
  wrapper.setLogCallback((message, level) => lines.push(`${level}: ${message}`));
  try {
    await body({ wrapper, buffers, lines, onData: (buffer) => buffers.push(buffer) });
  } finally {
    wrapper.stopMicrophoneCapture();
    wrapper.setPreferredInputDevice(null);
    wrapper.dispose();
    driver.clearFaults();
  }
}

const samples = (buffers) => buffers.flatMap((b) => Array.from(new Int16Array(b)));
function frequencyOf(values) {
  let rising = 0;
  for (let i = 1; i < values.length; i++) if (values[i - 1] < 0 && values[i] >= 0) rising++;
  return rising / (values.length / 48000);
}
const loud = (buffers) => samples(buffers).some((v) => Math.abs(v) > 1000);

// Makes `device` the default input once the listeners have heard of it, then
// records 50 ms afresh into `buffers`, waiting for them unless none are expected.
async function switchDefaultAndRecord(device, buffers, { expectNone = false } = {}) {
  driver.setDefaultDevice('input', device);
  driver.waitNotifications();
  buffers.length = 0;
  driver.advance(50);
  if (expectNone) await delivered();
  else await until(() => buffers.length >= 5, `buffers after the default became ${device}`);
}


test('the module exports AudioWrapper alone, with eleven fixed methods', () => {
  assert.deepEqual(Object.getOwnPropertyNames(require(addonPath)), ['AudioWrapper']);
  const proto = soundtap.AudioWrapper.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), methods);
  for (const name of methods) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
});

test('arguments: the exact errors of each method', async () => {
  await session({ devices: [mic(3), mic(4294967295), { id: 9, name: 'Speaker', outputChannels: 2 }], defaultInput: 3 },
    async ({ wrapper, buffers, onData }) => {
      assert.throws(() => wrapper.setLogCallback('x'), (e) => e instanceof Error && !(e instanceof TypeError) &&
        e.message === 'Function expected as first argument');

      assert.equal(wrapper.getPreferredInputDevice(), null);
      const cases = [[[], null], [[null], null], [[undefined], null], [[3.9], 3], [[-1], 4294967295], [[9], null]];
      for (const [args, expected] of cases) {
        wrapper.setPreferredInputDevice(3);
        wrapper.setPreferredInputDevice(...args);
        assert.equal(wrapper.getPreferredInputDevice(), expected, JSON.stringify(args));
      }
      assert.throws(() => wrapper.setPreferredInputDevice('3'),
        { name: 'TypeError', message: 'Number or null expected as first argument' });
      wrapper.setPreferredInputDevice(null);

      // A start without a callback detaches the live delivery and rejects with the TypeError.
      await wrapper.startMicrophoneCaptureWithPromise(onData);
      driver.advance(20);
      await until(() => buffers.length === 2, 'two buffers');
      await assert.rejects(wrapper.startMicrophoneCaptureWithPromise(),
        (e) => e instanceof TypeError && e.message === 'Callback function expected as first argument');
      driver.advance(50);
      await delivered();
      assert.equal(buffers.length, 2);

      await assert.rejects(wrapper.startCombinedCaptureWithPromise(42),
        (e) => e === 'Callback function expected as first argument');
      // Nothing gates capture here: both permissions read, and are granted, authorised.
      assert.deepEqual({ ...(await wrapper.getPermissions('ignored')) }, { microphone: 'authorized', audio: 'authorized' });
      assert.deepEqual({ ...(await wrapper.requestPermissions('microphone')) }, { microphone: 'authorized' });
      assert.equal(wrapper.stopCombinedCapture(), undefined);
    });
});

test('listInputDevices mirrors the devices with input channels', async () => {
  const devices = [
    { id: 3, name: 'Built-in Microphone', transport: 'builtin', inputChannels: 1 },
    { id: 5, transport: 'usb', inputChannels: 2 },
    { id: 9, name: 'Speakers', outputChannels: 2 },
    { id: 11, name: 'AirPods Pro', transport: 'bluetooth', inputChannels: 1, outputChannels: 2 },
  ];
  await session({ devices, defaultInput: 5, defaultOutput: 9 }, async ({ wrapper }) => {
    assert.deepEqual(wrapper.listInputDevices(), [
      { id: 3, name: 'Built-in Microphone', isDefault: false, isBuiltIn: true, isAirPods: false },
      { id: 5, name: 'Input 5', isDefault: true, isBuiltIn: false, isAirPods: false },
      { id: 11, name: 'AirPods Pro', isDefault: false, isBuiltIn: false, isAirPods: true },
    ]);
  });
  await session({ devices: [{ id: 9, outputChannels: 2 }] }, async ({ wrapper }) => {
    assert.deepEqual(wrapper.listInputDevices(), []);
  });
});

test('a 44.1 kHz sine arrives as 48 kHz mono 16-bit buffers of at most 557 frames', async () => {
  const device = mic(3, { sampleRate: 44100, cycleFrames: 512, signal: sine(1000) });
  await session({ devices: [device], defaultInput: 3 }, async ({ wrapper, buffers, lines, onData }) => {
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    assert.equal(driver.liveUnits(), 1);
    driver.advance(500);
    await until(() => buffers.length >= 40, 'buffers');
    assert.ok(buffers.every((b) => b instanceof ArrayBuffer && b.byteLength % 2 === 0 && b.byteLength / 2 <= 557));
    assert.ok(buffers.filter((b) => b.byteLength / 2 >= 550).length >= 40);
    assert.ok(Math.abs(frequencyOf(samples(buffers)) - 1000) < 30, `${frequencyOf(samples(buffers))} Hz`);
    assert.notEqual(buffers[0], buffers[1]);

    await wrapper.startMicrophoneCaptureWithPromise(onData);
    await until(() => lines.includes('info: audio-capture-microphone-start-noop (already capturing)'), 'no-op line');
    assert.equal(driver.liveUnits(), 1);
  });
  assert.equal(driver.liveUnits(), 0);
});

test('stereo float, WAV-file and inexpressible device formats are captured', async () => {
  const stereo = mic(4, { inputChannels: 2, sampleType: 'float32', interleaved: true, signal: sine(500) });
  await session({ devices: [stereo], defaultInput: 4 }, async ({ wrapper, buffers, onData }) => {
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    driver.advance(200);
    await until(() => buffers.length >= 20, 'stereo buffers');
    assert.ok(buffers.every((b) => b.byteLength === 960));
    assert.ok(Math.abs(frequencyOf(samples(buffers)) - 500) < 30);
  });
  // A WAV file as the signal: 750 Hz, 16-bit, at the device's rate.
  const wav = join(mkdtempSync(join(tmpdir(), 'soundtap-')), 'tone.wav');
  const frames = 4800;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 750 * i) / 48000)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22); header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(96000, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  writeFileSync(wav, Buffer.concat([header, data]));
  await session({ devices: [mic(5, { signal: { kind: 'wav', path: wav } })], defaultInput: 5 },
    async ({ wrapper, buffers, onData }) => {
      await wrapper.startMicrophoneCaptureWithPromise(onData);
      driver.advance(200);
      await until(() => buffers.length >= 20, 'buffers of the file');
      assert.ok(Math.abs(frequencyOf(samples(buffers)) - 750) < 30);
    });
  rmSync(dirname(wav), { recursive: true, force: true });
  assert.throws(() => driver.load({ devices: [mic(5, { signal: { kind: 'wav', path: wav } })] }), /cannot open/);

  const packed = mic(6, { inputChannels: 2, sampleType: 'int24', signal: sine(1000) });
  await session({ devices: [packed], defaultInput: 6 }, async ({ wrapper, buffers, lines, onData }) => {
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    driver.advance(100);
    await until(() => buffers.length >= 10, 'mono float buffers');
    assert.ok(loud(buffers));
    const warning = lines.find((l) => l.startsWith('warning: microphone-format-read-as-mono: '));
    assert.ok(warning && /deviceChannels = 2/.test(warning) && /deviceBitsPerChannel = 24/.test(warning), warning);
  });
});

test('failed starts reject, and the set-up leaves no unit behind', async () => {
  await session({ devices: [{ id: 9, outputChannels: 2 }] }, async ({ wrapper, onData }) => {
    await assert.rejects(wrapper.startMicrophoneCaptureWithPromise(onData), (e) => e === 'Could not resolve input device');
    assert.equal(driver.liveUnits(), 0);
  });
  const generic = 'The operation couldn\u2019t be completed. (com.tamsel.app error 200.)';
  for (const call of ['EnableIO/input', 'EnableIO/output', 'CurrentDevice', 'SetInputCallback', 'StreamFormat/get',
    'StreamFormat/set', 'AudioUnitInitialize']) {
    await session({ devices: [mic(3)], defaultInput: 3 }, async ({ wrapper, lines, onData }) => {
      driver.fail(call, -10875, 1);
      await assert.rejects(wrapper.startMicrophoneCaptureWithPromise(onData), (e) => e === generic, call);
      assert.equal(driver.liveUnits(), 0, call);
      assert.ok(lines.some((l) => l.startsWith('error: init-microphone-capture-error: ')), call);
    });
  }
  await session({ devices: [mic(3, { signal: sine(1000) })], defaultInput: 3 }, async ({ wrapper, buffers, onData }) => {
    driver.fail('AudioOutputUnitStart', -66, 1);
    await assert.rejects(wrapper.startMicrophoneCaptureWithPromise(onData), (e) => e === generic);
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    assert.equal(driver.liveUnits(), 1);
    driver.advance(50);
    await until(() => buffers.length >= 5, 'buffers after a failed start');
  });
});

test('default-device changes: a preference stays pinned, otherwise capture follows; a failure recovers', async () => {
  const devices = [mic(3, { signal: sine(1000) }), mic(5), mic(7)];  // 5 and 7 are silent
  await session({ devices, defaultInput: 5 }, async ({ wrapper, buffers, onData }) => {
    wrapper.setPreferredInputDevice(3);
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    await switchDefaultAndRecord(7, buffers);
    assert.ok(loud(buffers));
  });
  // Once the preferred device has lost its input channels, a default change moves the capture.
  await session({ devices: [...devices, mic(8)], defaultInput: 5 },
    async ({ wrapper, buffers, onData }) => {
      wrapper.setPreferredInputDevice(8);
      await wrapper.startMicrophoneCaptureWithPromise(onData);
      driver.load({ devices: [...devices, { id: 8, name: 'Gone', outputChannels: 2 }], defaultInput: 5 });
      await switchDefaultAndRecord(3, buffers);
      assert.ok(loud(buffers));
    });
  await session({ devices, defaultInput: 5 }, async ({ wrapper, buffers, lines, onData }) => {
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    driver.advance(30);
    await until(() => buffers.length >= 3, 'buffers of the default');
    assert.ok(!loud(buffers));
    await switchDefaultAndRecord(3, buffers);
    assert.ok(loud(buffers));

    // The reconfiguration fails: nothing is recorded, and the next start builds the unit anew.
    driver.fail('CurrentDevice', -10851, 1);
    await switchDefaultAndRecord(5, buffers, { expectNone: true });
    assert.equal(buffers.length, 0);
    lines.length = 0;
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    assert.ok(lines.includes('info: audio-capture-microphone-start-success'));
    assert.equal(driver.liveUnits(), 1);
    driver.advance(50);
    await until(() => buffers.length >= 5, 'buffers after recovery');
  });
});

test('delivery: copies, and nothing after a stop, even what was queued', async () => {
  await session({ devices: [mic(3)], defaultInput: 3 }, async ({ wrapper, buffers, onData }) => {
    await wrapper.startMicrophoneCaptureWithPromise(onData);
    driver.inject(3, 480);
    driver.inject(1, 480, { isSystem: true });  // a microphone-only delivery never passes system audio
    await until(() => buffers.length === 3, 'injected buffers');
    assert.deepEqual(buffers.map((b) => new Int16Array(b)[0]), [0, 1, 2]);
    new Int16Array(buffers[0])[0] = 99;
    assert.equal(new Int16Array(buffers[1])[0], 1);

    buffers.length = 0;
    driver.inject(50, 480);  // queued for this thread, which is busy until the stop has run
    wrapper.stopMicrophoneCapture();
    await turns();
    assert.equal(buffers.length, 0);
    wrapper.dispose();
    wrapper.dispose();
  });
});

test('system log lines, the log channel and its drops, byte for byte', () => {
  const run = child(`
    const w = new soundtap.AudioWrapper();
    const heard = [];
    // Once the component prewarm, which logs from another thread, has run.
    driver.waitBackground();
    w.setLogCallback(() => heard.push('first'));
    w.setLogCallback((message, level) => heard.push(level + ':' + message));
    for (let i = 0; i < 150; i++) w.setPreferredInputDevice(0);
    turns().then(() => { console.log(JSON.stringify(heard.slice(0, 2))); console.log(heard.length); });`);
  assert.ok(run.stderr.includes('[AudioManager] [info] \x1b[38;5;141mAudioWrapper initialized\x1b[0m\n'));
  const drops = run.stderr.split('\n').filter((l) => l.startsWith('[NativeModule] Log TSFN queue full'));
  assert.deepEqual(drops, ['[NativeModule] Log TSFN queue full, dropped 100 log messages total']);
  const [first, count] = run.stdout.trim().split('\n');
  assert.deepEqual(JSON.parse(first), ['info:Cleared preferred microphone input device', 'info:Cleared preferred microphone input device']);
  assert.equal(Number(count), 50);
  // An installed callback alone does not keep node alive: the child ended.
});

test('a full delivery queue keeps 100 buffers and writes the 100th drop', () => {
  const run = child(`
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    const w = new soundtap.AudioWrapper();
    let received = 0;
    w.startMicrophoneCaptureWithPromise(() => received++).then(() => {
      driver.inject(250, 480);
      turns().then(() => { console.log(received); w.stopMicrophoneCapture(); w.dispose(); });
    });`);
  assert.equal(Number(run.stdout.trim()), 100);
  const drops = run.stderr.split('\n').filter((l) => l.startsWith('[NativeModule] Mic audio TSFN queue full'));
  assert.deepEqual(drops, ['[NativeModule] Mic audio TSFN queue full, dropped 100 frames total']);
});

test('collecting wrappers with a start pending or a delivery installed is safe', () => {
  child(`
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    (() => { new soundtap.AudioWrapper().startMicrophoneCaptureWithPromise(() => {}); })();
    global.gc();
    (async () => {
      await (async () => {
        const w = new soundtap.AudioWrapper();
        await w.startMicrophoneCaptureWithPromise(() => {});
        driver.advance(30);
      })();
      for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); }
      driver.advance(30);
    })();`, ['--expose-gc']);
});

// Each wrapper has a control queue of its own, but they drive one engine:
// starts and stops from several wrappers at once take turns on it.
test('wrappers started and stopped together take turns on the one engine', () => {
  child(`
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    (async () => {
      for (let round = 0; round < 20; round++) {
        const wrappers = Array.from({ length: 6 }, () => new soundtap.AudioWrapper());
        const starts = wrappers.map((w, i) => i % 2 ? w.startMicrophoneCaptureWithPromise(() => {})
                                                    : w.startCombinedCaptureWithPromise(() => {}));
        wrappers.forEach((w, i) => { if (i % 3 === 0) w.stopMicrophoneCapture(); });
        await Promise.allSettled(starts);
        for (const w of wrappers) w.dispose();
      }
    })();`);
});

test('two wrappers share one engine; arguments to the constructor are ignored', async () => {
  driver.load({ devices: [mic(3, { signal: sine(1000) })], defaultInput: 3 });
  driver.waitNotifications();
  const first = new soundtap.AudioWrapper(1, 'two', {});
  const second = new soundtap.AudioWrapper();
  await first.startMicrophoneCaptureWithPromise(() => {});
  assert.equal(driver.liveUnits(), 1);
  assert.equal(second.stopMicrophoneCapture(), undefined);  // returns before the engine has stopped
  second.dispose();  // waits for the control queue, where the stop ran
  assert.equal(driver.liveUnits(), 0);
  first.stopMicrophoneCapture();
  first.dispose();
});

test('without the HAL output component a start rejects with its description', () => {
  const run = child(`
    driver.fail('AudioComponentFindNext', -1);  // before the engine's one lookup
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    const w = new soundtap.AudioWrapper();
    w.startMicrophoneCaptureWithPromise(() => {}).then(() => console.log('started'), (e) => { console.log(e); w.dispose(); });`);
  assert.equal(run.stdout.trim(), 'Could not find HALOutput component');
  assert.ok(run.stderr.includes('Failed to prewarm HALOutput audio component'));
});

// The lines of standard error written by `Log` at `level`, without their colour.
const logLines = (stderr, level) => stderr.split('\n').filter((l) => l.startsWith(`[AudioManager] [${level}] `))
  .map((l) => l.slice(`[AudioManager] [${level}] `.length).replace(/\x1b\[[0-9;]*m/g, ''));

test('permissions: statuses, preflight words and answers, granted, refused and late', () => {
  const run = child(`
    driver.permissions({ microphoneStatus: 3, preflight: 2, microphoneAnswer: 'deny', audioAnswer: 'late' });
    const w = new soundtap.AudioWrapper();
    (async () => {
      const out = [];
      const plain = (p) => JSON.stringify({ ...p });
      out.push(plain(await w.getPermissions()));
      driver.permissions({ microphoneStatus: 1, preflight: 7 });
      out.push(plain(await w.getPermissions()));
      driver.permissions({ microphoneStatus: 2, preflight: 1 });
      out.push(plain(await w.getPermissions()));
      driver.permissions({ microphoneStatus: 0, preflight: 0 });
      out.push(plain(await w.getPermissions()));
      out.push(plain(await w.requestPermissions('microphone')));
      let late = null;
      const pending = w.requestPermissions('audio').then((p) => { late = p; });
      await turns();
      out.push(String(late));
      driver.answerLate(true);
      await pending;
      out.push(plain(late));
      driver.permissions({ microphoneAnswer: 'grant', audioAnswer: 'deny' });
      out.push(plain(await w.requestPermissions('microphone')));
      out.push(plain(await w.requestPermissions('audio')));
      for (const line of out) console.log(line);
    })();`);
  assert.deepEqual(run.stdout.trim().split('\n'), [
    '{"audio":"not_determined","microphone":"authorized"}',
    '{"audio":"not_determined","microphone":"restricted"}',
    '{"audio":"denied","microphone":"denied"}',
    '{"audio":"authorized","microphone":"not_determined"}',
    '{"microphone":"denied"}',
    'null',
    '{"audio":"authorized"}',
    '{"microphone":"authorized"}',
    '{"audio":"denied"}',
  ]);
  const info = logLines(run.stderr, 'info');
  for (const line of ['Creating TCCPermissionManager singleton instance', 'Successfully loaded TCC framework',
    'Successfully initialized TCC functions', 'TCC permission result for kTCCServiceAudioCapture: unknown (7)',
    'TCC permission result for kTCCServiceAudioCapture: not_determined (2)',
    'Requesting microphone permission via AVCaptureDevice',
    'Microphone permission request completed with status: denied',
    'TCC permission request for kTCCServiceAudioCapture completed with result: granted',
    'System audio permission request completed with status: authorized',
    'System audio permission request completed with status: denied']) {
    assert.ok(info.includes(line), line);
  }
  assert.equal(info.filter((l) => l === 'Creating TCCPermissionManager singleton instance').length, 1);
  assert.deepEqual(logLines(run.stderr, 'error'), []);
});

test('permissions without the privacy library, or without its request entry point', () => {
  const missing = join(tmpdir(), 'tamsel-no-such-privacy-library.so');
  for (const [path, failure] of [[missing, 'Failed to load TCC framework: '],
    [process.env.SOUNDTAP_TCC_NO_REQUEST, 'Failed to get TCC function pointers: ']]) {
    const run = child(`
      driver.permissions({ frameworkPath: ${JSON.stringify(path)}, preflight: 0, audioAnswer: 'grant' });
      const w = new soundtap.AudioWrapper();
      (async () => {
        console.log(JSON.stringify({ ...(await w.getPermissions()) }));
        console.log(JSON.stringify({ ...(await w.requestPermissions('audio')) }));
      })();`);
    assert.deepEqual(run.stdout.trim().split('\n'),
      ['{"audio":"not_determined","microphone":"authorized"}', '{"audio":"denied"}'], path);
    const errors = logLines(run.stderr, 'error');
    assert.equal(errors.length, 3, run.stderr);
    assert.ok(errors[0].startsWith(failure) && errors[0].length > failure.length, errors[0]);
    assert.deepEqual(errors.slice(1), ['TCC preflight function not available', 'TCC request function not available']);
  }
});

test('requestPermissions with a bad argument rejects with a TypeError after two error lines', () => {
  const run = child(`
    const w = new soundtap.AudioWrapper();
    (async () => {
      for (const args of [['Microphone'], [''], [1], []]) {
        let promise;
        try {
          promise = w.requestPermissions(...args);
        } catch {
          console.log('threw');
          continue;
        }
        console.log(await promise.then(() => 'resolved', (e) => e.constructor.name + ':' + e.message));
      }
    })();`);
  const expected = ["Invalid service type: Microphone. Use 'microphone' or 'audio'.",
    "Invalid service type: . Use 'microphone' or 'audio'.",
    "String expected as first argument (e.g., 'microphone' or 'audio')",
    "String expected as first argument (e.g., 'microphone' or 'audio')"];
  assert.deepEqual(run.stdout.trim().split('\n'), expected.map((m) => 'TypeError:' + m));
  assert.deepEqual(logLines(run.stderr, 'error'), expected.flatMap((m) => [m, 'Napi::Error in RequestPermissions: ' + m]));
});

// A Worker is a host of its own: its log callback is its own (the main
// thread's keeps hearing every line of the one engine), and what it leaves
// when it ends (a capture still delivering, its log channel) reaches nobody,
// while the main thread's wrapper goes on logging and capturing.
test('a Worker with its own log callback and capture, ended while audio flows', () => {
  const run = child(`
    const { Worker } = require('node:worker_threads');
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    const main = new soundtap.AudioWrapper();
    const heard = [];
    main.setLogCallback((message) => heard.push(message));
    const cleared = (lines) => lines.filter((m) => m === 'Cleared preferred microphone input device').length;
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const w = new (require(workerData).AudioWrapper)();
      const lines = [];
      w.setLogCallback((message) => lines.push(message));
      w.setPreferredInputDevice(0);
      let buffers = 0;
      w.startMicrophoneCaptureWithPromise(() => { if (++buffers === 3) parentPort.postMessage(lines); })
        .then(() => parentPort.postMessage('started'));\`, { eval: true, workerData: ${JSON.stringify(addonPath)} });
    const next = () => new Promise((resolve) => worker.once('message', resolve));
    const keep = setInterval(() => {}, 1000);
    (async () => {
      const out = {};
      out.started = await next();
      let lines;
      const got = next().then((l) => { lines = l; });
      for (let i = 0; i < 1000 && !lines; i++) {
        driver.inject(1, 480);
        driver.drain();
        await Promise.race([got, turns()]);
      }
      out.workerHeard = cleared(lines);
      out.mainHeardWorker = cleared(heard);
      driver.inject(20, 480);  // on their way to the Worker as it ends
      out.exit = await worker.terminate();
      driver.inject(20, 480);
      driver.drain();
      await turns();
      main.setPreferredInputDevice(0);
      const buffers = [];
      await main.startMicrophoneCaptureWithPromise((buffer) => buffers.push(buffer));
      driver.inject(3, 480);
      driver.drain();
      await turns();
      out.mainHeardOwn = cleared(heard);
      out.mainBuffers = buffers.length;
      main.stopMicrophoneCapture();
      main.dispose();
      clearInterval(keep);
      console.log(JSON.stringify(out));
    })();`);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()),
    { started: 'started', workerHeard: 1, mainHeardWorker: 1, exit: 1, mainHeardOwn: 2, mainBuffers: 3 });
});

test('a permission request of a Worker answered after the Worker has ended settles nothing', () => {
  const run = child(`
    const { Worker } = require('node:worker_threads');
    driver.permissions({ microphoneStatus: 3, preflight: 1, audioAnswer: 'late' });
    const main = new soundtap.AudioWrapper();
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      new (require(workerData).AudioWrapper)().requestPermissions('audio').then(() => {}, () => {});
      parentPort.postMessage('asked');\`, { eval: true, workerData: ${JSON.stringify(addonPath)} });
    const keep = setInterval(() => {}, 1000);
    worker.once('message', async () => {
      await turns(10);  // the request reaches the permission store on the main queue, held there
      console.log(await worker.terminate());
      driver.answerLate(true);
      await turns(10);
      console.log(JSON.stringify({ ...await main.getPermissions() }));
      clearInterval(keep);
    });`);
  assert.deepEqual(run.stdout.trim().split('\n'), ['1', '{"audio":"denied","microphone":"authorized"}']);
});

// The engine is the process's one: a Worker's wrapper, disposed or ended with
// its Worker, leaves a capture that the main thread started running.
test('a Worker\'s wrapper disposed or ended with its Worker leaves the main thread\'s capture running', () => {
  const run = child(`
    const { Worker } = require('node:worker_threads');
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000 }], defaultInput: 3 });
    const main = new soundtap.AudioWrapper();
    const buffers = [];
    const heard = async (more) => {
      const want = buffers.length + more;
      driver.inject(more, 480);
      driver.drain();
      for (let i = 0; i < 1000 && buffers.length < want; i++) await turns();
      return buffers.length >= want;
    };
    (async () => {
      await main.startMicrophoneCaptureWithPromise((buffer) => buffers.push(buffer));
      const out = { before: await heard(2) };
      for (const ending of ['dispose', 'stop', 'terminate']) {
        const worker = new Worker(\`
          const { parentPort, workerData } = require('node:worker_threads');
          const w = new (require(workerData.addon).AudioWrapper)();
          if (workerData.ending === 'dispose') w.dispose();
          if (workerData.ending === 'stop') { w.stopMicrophoneCapture(); w.stopCombinedCapture(); }
          globalThis.kept = w;
          parentPort.postMessage('done');\`,
          { eval: true, workerData: { addon: ${JSON.stringify(addonPath)}, ending } });
        await new Promise((resolve) => worker.once('message', resolve));
        await worker.terminate();
        out[ending] = await heard(2);
      }
      main.stopMicrophoneCapture();
      out.stopped = !(await heard(2));
      main.dispose();
      console.log(JSON.stringify(out));
    })();`);
  assert.deepEqual(JSON.parse(run.stdout.trim().split('\n').pop()),
    { before: true, dispose: true, stop: true, terminate: true, stopped: true });
});

// Results are built as object literals are: what the host put on
// Object.prototype (a setter that throws, or one that keeps what it is
// given) neither runs nor hides an answer, and every promise settles.
test('answers are defined: setters on Object.prototype neither run nor hide them', () => {
  for (const setter of ['throws', 'keeps']) {
    const run = child(`
      const calls = [];
      process.stdout;  // made before the setters: node's own objects assign a name
      for (const key of ['microphone', 'audio', 'id', 'name', 'isDefault', 'AudioWrapper'])
        Object.defineProperty(Object.prototype, key, { __proto__: null, configurable: true,
          set(v) { calls.push(key); ${setter === 'throws' ? "throw new Error('setter ' + key);" : ''} } });
      const again = { exports: {} };
      process.dlopen(again, ${JSON.stringify(addonPath)});
      driver.load({ devices: [{ id: 3, name: 'Mic', inputChannels: 1 }], defaultInput: 3 });
      driver.permissions({ microphoneStatus: 3, preflight: 2, microphoneAnswer: 'grant' });
      const w = new again.exports.AudioWrapper();
      const own = (o) => Object.fromEntries(Object.getOwnPropertyNames(o).map((k) => [k, o[k]]));
      (async () => {
        const devices = w.listInputDevices();
        console.log(JSON.stringify({ calls, exports: Object.getOwnPropertyNames(again.exports),
          permissions: own(await w.getPermissions()), requested: own(await w.requestPermissions('microphone')),
          devices: Object.getOwnPropertyNames(devices).filter((k) => k !== 'length').map((k) => own(devices[k])) }));
        w.dispose();
      })();`);
    assert.deepEqual(JSON.parse(run.stdout), {
      calls: [], exports: ['AudioWrapper'],
      permissions: { microphone: 'authorized', audio: 'not_determined' }, requested: { microphone: 'authorized' },
      devices: [{ id: 3, name: 'Mic', isDefault: true, isBuiltIn: false, isAirPods: false }],
    }, setter);
  }
});

// The constructor's control queue starts the shared pool's threads, which a
// process limit (swept across the point where they are refused) may not
// allow: the construction throws an Error with the failure's text, and the
// host's thread goes on.
test('a wrapper made where no thread can be made throws an Error', async () => {
  const answers = new Set();
  for (const [limit, run] of await sweepThreadLimits(6, 40, `
      console.log('started');
      let soundtap;
      try {
        const driver = require(${JSON.stringify(driverPath)});
        driver.useSynthetic();
        soundtap = require(${JSON.stringify(addonPath)});
      } catch (e) { console.log('not loaded: ' + e.message); }
      if (soundtap) {
        try {
          new soundtap.AudioWrapper();
          console.log('made');
        } catch (e) { console.log(e instanceof Error && e.message ? 'refused' : 'thrown: ' + e); }
        console.log(typeof soundtap.AudioWrapper);
      }
      console.log('done');`, (run) => run.stdout.split('\n')[1] === 'made')) {
    if (!run.stdout.startsWith('started')) continue;  // node itself could not start
    const lines = run.stdout.trim().split('\n');
    assert.equal(run.status, 0, `limit ${limit}: ${run.signal} ${run.stderr.slice(-2000)}`);
    assert.equal(lines.at(-1), 'done', `limit ${limit}`);
    if (lines[1].startsWith('not loaded')) continue;
    answers.add(lines[1]);
    assert.deepEqual(lines.slice(2), ['function', 'done'], `limit ${limit}`);
  }
  assert.deepEqual([...answers].sort(), ['made', 'refused'], 'the sweep crosses the point where the pool\'s threads are refused');
});
