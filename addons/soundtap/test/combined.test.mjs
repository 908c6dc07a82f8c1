// Combined capture as the host drives it: microphone and system audio
// together, system audio whole and flagged, the microphone as echo-cancelled
// 10 ms slices paired with it by time stamp. The synthetic back end plays the
// microphone and the tap on one virtual clock; taps and aggregate devices live
// in a registry file, so that a killed process leaves leftovers. Checks on the
// system log's exact lines run in child processes, each with a registry of its
// own unless it shares one on purpose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const addonPath = process.env.SOUNDTAP_ADDON;
const driverPath = process.env.SOUNDTAP_DRIVER;
const scratch = mkdtempSync(join(tmpdir(), 'soundtap-combined-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
let registries = 0;
const newRegistry = () => join(scratch, `registry-${++registries}`);
process.env.TAMSEL_SYNTHETIC_AUDIO_REGISTRY = newRegistry();
const driver = require(driverPath);
driver.useSynthetic();
const soundtap = require(addonPath);

const mic = (extra = {}) => ({ id: 3, name: 'Mic', inputChannels: 1, sampleRate: 48000, cycleFrames: 480, ...extra });
const speakers = { id: 9, name: 'Speakers', outputChannels: 2 };
const tap = (extra = {}) => ({ channels: 1, sampleRate: 48000, cycleFrames: 480, ...extra });
const BAD_DEVICE = 0x21646576;  // '!dev'

// Polls for an event; the limit only ends a wait that would otherwise hang,
// so it leaves room for a machine under load.
async function until(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

// Turns of node's loop, each with a poll for I/O between them: what another
// thread had queued for this one before them has been delivered after them.
// (Children get the same function as source.)
const turns = async (n = 3) => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve));
};
// Everything queued so far has reached onData, or never will: the processing
// queue has run what it held, and its deliveries have crossed.
async function delivered() {
  driver.drain();
  await turns();
}

// Moves the clock in 10 ms steps, letting each step's audio through the
// processing queue and onData before the next, as a real device would pace it.
async function play(ms) {
  for (let t = 0; t < ms; t += 10) {
    driver.advance(10);
    driver.drain();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

async function session(scenario, body) {
  driver.clearFaults();
  driver.pauseTap(false);
  driver.load(scenario);
  driver.waitNotifications();
  const wrapper = new soundtap.AudioWrapper();
  const received = [];
  const lines = [];
  wrapper.setLogCallback((message, level) => lines.push(`${level}: ${message}`));
  const onData = (buffer, isSystem) => received.push({ bytes: buffer.byteLength, isSystem, samples: new Int16Array(buffer) });
  try {
    await body({ wrapper, received, lines, onData });
  } finally {
    wrapper.stopCombinedCapture();
    wrapper.dispose();
    driver.clearFaults();
    driver.pauseTap(false);
  }
}

// A child node with the addon and driver loaded and a registry of its own
// unless given one; resolves with its output once it has ended (standard
// error is the system log). Children run side by side.
function child(code, { registry = newRegistry(), version } = {}) {
  const prelude = `const driver = require(${JSON.stringify(driverPath)});
    driver.useSynthetic(${JSON.stringify(version ? { version } : {})});
    const soundtap = require(${JSON.stringify(addonPath)});
    const turns = ${turns};
    driver.load({ devices: [{ id: 3, inputChannels: 1, sampleRate: 48000, cycleFrames: 480 }], defaultInput: 3,
      tap: { channels: 1, cycleFrames: 480 } });`;
  const run = spawn(process.execPath, ['-e', prelude + code], {
    env: { ...process.env, TAMSEL_SYNTHETIC_AUDIO_REGISTRY: registry },
  });
  let stdout = '', stderr = '';
  run.stdout.on('data', (chunk) => { stdout += chunk; });
  run.stderr.on('data', (chunk) => { stderr += chunk; });
  // Only for a child that hangs: a loaded machine may take long.
  const timer = setTimeout(() => run.kill(), 120000);
  return new Promise((resolve) => run.on('close', (status) => {
    clearTimeout(timer);
    assert.equal(status, 0, stderr);
    resolve({ stdout, stderr, registry });
  }));
}
const logLines = (stderr, level) => stderr.split('\n').filter((l) => l.startsWith(`[AudioManager] [${level}] `))
  .map((l) => l.slice(`[AudioManager] [${level}] `.length).replace(/\x1b\[[0-9;]*m/g, ''));
const count = (lines, text) => lines.filter((l) => l.startsWith(text)).length;

// Power of int16 samples, and of the last half of a list of them.
const power = (samples) => samples.reduce((sum, v) => sum + v * v, 0) / Math.max(samples.length, 1);
const secondHalf = (chunks) => chunks.slice(Math.floor(chunks.length / 2)).flatMap((c) => Array.from(c));

test('microphone 250 ms ahead: whole buffers, the padding, the first system buffer, then only slices', async () => {
  const scenario = { devices: [mic({ signal: { kind: 'sine', frequency: 300, amplitude: 0.3 } }), speakers],
    defaultInput: 3, defaultOutput: 9, tap: tap({ signal: { kind: 'sine', frequency: 1000, amplitude: 0.3 } }) };
  await session(scenario, async ({ wrapper, received, lines, onData }) => {
    driver.pauseTap(true);
    await wrapper.startCombinedCaptureWithPromise(onData);
    assert.ok(lines.includes('info: Combined audio capture started successfully'));
    await play(250);
    driver.pauseTap(false);
    await play(200);
    await until(() => received.filter((r) => r.isSystem).length >= 15, 'system buffers');

    const silence = received.findIndex((r) => r.isSystem);
    assert.ok(silence >= 25, `${silence} microphone buffers first`);
    assert.ok(received.slice(0, silence).every((r) => !r.isSystem && r.bytes === 960));
    assert.equal(received[silence].bytes, 24000);
    assert.ok(received[silence].samples.every((v) => v === 0));
    assert.ok(received[silence + 1].isSystem && received[silence + 1].bytes === 960);
    assert.ok(received[silence + 1].samples.some((v) => Math.abs(v) > 1000), 'the tone');
    const after = received.slice(silence + 2).filter((r) => !r.isSystem);
    assert.ok(after.length >= 15 && after.every((r) => r.bytes === 960));
    assert.ok(lines.includes('info: Microphone ran 250 ms before system audio; padding the system track'));

    // A second start while both run: the system side is already active, and
    // pairing starts again from the next system buffer.
    await wrapper.startCombinedCaptureWithPromise(onData);
    assert.ok(lines.includes('info: System audio capture already active'));
    await play(50);
    await until(() => count(lines, 'info: Microphone ran ') === 2, 'a second pairing start');
  });
});

test('pairing: system first, the pairing window, slicing with leftovers, and nothing queued before a stop', async () => {
  await session({ devices: [mic(), speakers], defaultInput: 3, defaultOutput: 9, tap: tap() },
    async ({ wrapper, received, lines, onData }) => {
      await wrapper.startCombinedCaptureWithPromise(onData);
      driver.drain();
      driver.inject(1, 480, { isSystem: true, startTime: 5000 });
      driver.inject(1, 480, { startTime: 5000, value: 7 });
      await until(() => received.length === 2, 'the system buffer and a slice');
      assert.deepEqual(received.map((r) => [r.isSystem, r.bytes]), [[true, 960], [false, 960]]);
      assert.ok(lines.includes('info: Microphone ran 0 ms before system audio; padding the system track'));

      // [microphone stamp, system stamp, microphone slices delivered, what stays queued]
      const table = [
        [1000, 1010, 1, { microphone: [], system: [] }],
        [1000, 1011, 0, { microphone: [], system: [1011] }],
        [1011, 1000, 0, { microphone: [1011], system: [] }],
      ];
      for (const [micAt, systemAt, slices, queued] of table) {
        driver.resetPairing(true);
        received.length = 0;
        driver.inject(1, 480, { isSystem: true, startTime: systemAt });
        driver.inject(1, 480, { startTime: micAt, value: 100 });
        await until(() => received.length >= 1 + slices, `${micAt}/${systemAt}`);
        await delivered();
        assert.equal(received.filter((r) => !r.isSystem).length, slices, `${micAt}/${systemAt}`);
        const { microphone, system } = driver.pairing();
        assert.deepEqual({ microphone, system }, queued, `${micAt}/${systemAt}`);
      }

      driver.resetPairing(true);
      driver.inject(1, 512, { isSystem: true, startTime: 5000 });
      driver.inject(1, 512, { isSystem: true, startTime: 5011 });
      assert.deepEqual(driver.pairing(), { microphone: [], system: [5000, 5010], microphoneLeftover: 0, systemLeftover: 64 });

      // Queued under the old generation: dropped, though a new capture runs
      // by the time the blocks do. The same buffers unguarded-by-a-stop pass.
      driver.resetPairing(true);
      driver.drain();
      received.length = 0;
      driver.inject(2, 480, { value: 1234, guarded: true });
      const marked = () => received.filter((r) => r.samples[0] === 1234 || r.samples[0] === 1235).length;
      await until(() => marked() === 2, 'guarded buffers of a live capture');
      received.length = 0;
      driver.holdProcessing();
      driver.inject(3, 480, { value: 1234, guarded: true, wait: false });
      driver.engineStopCapture();
      assert.equal(driver.engineStartCombined(), '');
      driver.releaseProcessing();
      driver.inject(1, 480, { isSystem: true, startTime: 9000 });
      await delivered();
      assert.equal(marked(), 0, 'nothing queued before the stop');
    });
});

test('echo: slices carry far less echo than the microphone, and a stalled system source neither stops them nor grows memory', async () => {
  const scenario = {
    devices: [mic({ echo: { delayMs: 25, gain: 0.5, noise: 0.0002 } }), speakers], defaultInput: 3, defaultOutput: 9,
    tap: tap({ signal: { kind: 'noise', amplitude: 0.3, seed: 11 } }),
  };
  await session(scenario, async ({ wrapper, received, onData }) => {
    await wrapper.startCombinedCaptureWithPromise(onData);
    await play(6000);
    await until(() => received.filter((r) => r.isSystem).length >= 590, 'six seconds of system audio');
    const system = received.filter((r) => r.isSystem && r.bytes === 960).map((r) => r.samples);
    const slices = received.filter((r) => !r.isSystem && r.bytes === 960).map((r) => r.samples);
    assert.ok(slices.length >= 550, `${slices.length} slices`);
    // The raw microphone is the far end at half amplitude (and a little noise).
    const echo = 0.25 * power(secondHalf(system));
    const left = power(secondHalf(slices));
    const erle = 10 * Math.log10(echo / Math.max(left, 1e-9));
    assert.ok(erle > 20, `ERLE ${erle.toFixed(1)} dB`);

    // System audio stops: microphone audio still arrives (unprocessed once a
    // second of it has waited), and the queue stays at one second.
    driver.pauseTap(true);
    await play(20);
    await delivered();  // what was on its way has arrived
    received.length = 0;
    await play(3000);
    await until(() => received.length >= 180, 'microphone audio without system audio');
    assert.ok(received.every((r) => !r.isSystem));
    assert.ok(driver.pairing().microphone.length <= 100, `${driver.pairing().microphone.length} slices queued`);
  });
});

test('combined delivery: debug lines at each source\'s 1000th buffer, drops add up across deliveries, a throwing onData', async () => {
  const run = await child(`
    const w = new soundtap.AudioWrapper();
    (async () => {
      await w.startMicrophoneCaptureWithPromise(() => {});
      driver.inject(150, 480);
      await turns();
      w.stopMicrophoneCapture();
      await w.startCombinedCaptureWithPromise(() => {});
      driver.inject(150, 480);
      await turns();
      driver.inject(850, 480);
      await turns();
      driver.inject(1000, 480, { isSystem: true });
      await turns();
      let calls = 0;
      await w.startCombinedCaptureWithPromise(() => { if (++calls === 1) throw new Error('boom'); });
      driver.inject(2, 480);
      await turns();
      console.log(calls);
      w.stopCombinedCapture();
      w.dispose();
    })();`);
  assert.equal(run.stdout.trim(), '2');
  const err = run.stderr.split('\n');
  assert.ok(err.includes('[NativeModule] Combined audio TSFN queue full, dropped 100 frames total'), run.stderr);
  for (const label of ['MIC', 'SYSTEM']) {
    assert.ok(err.includes(`[DEBUG-${label}] Buffer #1000 - Format: <AVAudioFormat: 1 ch, 48000 Hz, Int16>, Frames: 480, ` +
      'Channels: 1, SampleRate: 48000, BytesPerFrame: 2'), label);
    assert.ok(err.includes(`[DEBUG-${label}] Buffer #1000 - Buffer info: mNumberBuffers: 1, mDataByteSize: 960`), label);
    assert.ok(err.includes(`[DEBUG-${label}] Buffer #1000 - Expected size: 960, Actual size: 960, Match: YES`), label);
    assert.equal(err.filter((l) => l.startsWith(`[DEBUG-${label}] Buffer #`)).length, 3, label);
  }
  assert.ok(err.includes('Exception in JavaScript callback: boom'));
});

// Starts a combined capture in a child and prints how it settled, whether the
// microphone unit is left, and which taps and aggregate devices remain.
const startInChild = (setup = '') => `
  ${setup}
  const w = new soundtap.AudioWrapper();
  w.startCombinedCaptureWithPromise(() => {}).then(() => 'resolved', (e) => e).then((outcome) => {
    turns().then(() => {
      console.log(JSON.stringify({ outcome, units: driver.liveUnits(), objects: driver.objects().map((o) => o.kind + ':' + o.name) }));
      w.stopCombinedCapture();
      w.dispose();
    });
  });`;

test('listener failures: below 14.3, no tap, no aggregate device, an unreadable format, no I/O procedure, a bad device, no microphone permission', async () => {
  const cases = [
    { name: 'old system', options: { version: [14, 2, 0] }, outcome: 'Failed to create audio tap.', code: 201,
      line: 'SystemAudioListener Error: Skipping tap creation OS version < 14.3' },
    { name: 'no tap', setup: `driver.fail('AudioHardwareCreateProcessTap', -1);`, outcome: 'Failed to create audio tap.',
      code: 201, line: 'SystemAudioListener Error: Failed to create audio tap. OSStatus: -1' },
    { name: 'no aggregate device', setup: `driver.fail('AudioHardwareCreateAggregateDevice', -1);`,
      outcome: 'Failed to create aggregate device.', code: 202, line: 'Error creating aggregate device: -1' },
    { name: 'unreadable tap format', setup: `driver.fail('TapFormat', 7);`, outcome: 'Failed to start audio capture stream.',
      code: 203, line: 'SystemAudioListener Error: error-getting-audio-format with status 7' },
    { name: 'no I/O procedure', setup: `driver.fail('AudioDeviceCreateIOProcID', 9);`,
      outcome: 'Failed to start audio capture stream.', code: 203,
      line: 'SystemAudioListener Error: error-creating-audio-proc with status 9' },
    { name: 'bad device', setup: `driver.fail('AudioDeviceStart', ${BAD_DEVICE});`,
      outcome: 'Failed to start audio capture stream.', code: 203,
      line: 'SystemAudioListener Error: AudioDeviceStart failed with kAudioHardwareBadDeviceError. This might ' +
        'indicate the device is invalid or improperly configured.' },
    { name: 'no microphone permission', setup: 'driver.permissions({ microphoneStatus: 2 });',
      outcome: 'Microphone access is required.' },
  ];
  const runs = await Promise.all([...cases.map((c) => child(startInChild(c.setup), c.options)),
    child(startInChild(`driver.fail('AudioDeviceStart', ${BAD_DEVICE});`))]);
  for (const [i, c] of cases.entries()) {
    const run = runs[i];
    const result = JSON.parse(run.stdout.trim());
    assert.deepEqual(result, { outcome: c.outcome, units: 0, objects: [] }, c.name);
    const errors = logLines(run.stderr, 'error');
    assert.ok(errors.includes(`Failed to start combined audio capture: ${c.outcome}`), c.name);
    if (c.line) assert.ok(run.stderr.split('\n').includes(c.line), c.name);
    if (c.code) {
      const event = errors.find((l) => l.startsWith('start-system-audio-capture-error: '));
      assert.ok(event && event.includes(`errorCode = ${c.code};`) && event.includes('errorDomain = "com.tamsel.app"'), c.name);
    } else {
      assert.ok(!run.stderr.includes('Starting system audio listener'), c.name);
    }
  }
  // The bad device reaches the delegate too, on the main queue.
  const run = runs[cases.length];
  const stderr = run.stderr.split('\n');
  assert.ok(stderr.some((l) => l.startsWith('SystemAudioListener Error: Error starting audio device ') &&
    l.endsWith(`OSStatus: ${BAD_DEVICE}`)));
  const delegated = logLines(run.stderr, 'error').find((l) => l.startsWith('system-audio-capture-error: '));
  assert.ok(delegated && delegated.includes(`errorCode = ${BAD_DEVICE};`) &&
    delegated.includes('errorDomain = "com.tamsel.CoreAudio"') &&
    delegated.includes(`errorDescription = "Failed to start audio device. OSStatus: ${BAD_DEVICE}"`), delegated);
});

test('leftovers of a killed process are destroyed before the new tap; other names stay', async () => {
  const registry = newRegistry();
  const env = { ...process.env, TAMSEL_SYNTHETIC_AUDIO_REGISTRY: registry };
  const leaver = spawn(process.execPath, ['-e', `
    const driver = require(${JSON.stringify(driverPath)});
    driver.useSynthetic();
    driver.makeTapAndDevice({});
    driver.addObject({ kind: 'tap', name: 'tamsel audio tap' });
    driver.addObject({ kind: 'tap', name: 'Tamsel audio tap' });
    driver.addObject({ kind: 'aggregate', name: 'Tamsel Aggregate Device 2' });
    console.log('ready');
    setInterval(() => {}, 1000);`], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  leaver.stdout.on('data', (chunk) => { out += chunk; });
  await until(() => out.includes('ready'), 'the leaving process');
  process.kill(leaver.pid, 'SIGKILL');
  await new Promise((resolve) => leaver.on('exit', resolve));

  const run = await child(startInChild(), { registry });
  const result = JSON.parse(run.stdout.trim());
  assert.equal(result.outcome, 'resolved');
  assert.deepEqual(result.objects.sort(), ['aggregate:Tamsel Aggregate Device', 'aggregate:Tamsel Aggregate Device 2',
    'tap:Tamsel audio tap', 'tap:tamsel audio tap']);
  const stderr = run.stderr.split('\n');
  assert.equal(count(stderr, 'SystemAudioListener Info: Destroying existing tap device ID: '), 2);
  assert.equal(count(stderr, 'SystemAudioListener Info: Destroying existing aggregate device ID: '), 1);
  assert.ok(stderr.indexOf('SystemAudioListener Info: Finished clearing existing Tamsel audio devices.') <
    stderr.indexOf('SystemAudioListener Info: Setting up audio tap...'));
  assert.equal(count(stderr, 'SystemAudioListener Warning'), 0);
  // Its own tap and device went with its stop.
  const after = spawnSync(process.execPath, ['-e', `const driver = require(${JSON.stringify(driverPath)});
    driver.useSynthetic(); console.log(JSON.stringify(driver.objects().map((o) => o.name).sort()));`],
  { env, encoding: 'utf8' });
  assert.deepEqual(JSON.parse(after.stdout), ['Tamsel Aggregate Device 2', 'Tamsel audio tap']);
});

test('25 taps that cannot be destroyed: exactly 20 attempts, the warning naming 20, and the start goes on', async () => {
  const run = await child(startInChild(`
    for (let i = 0; i < 25; i++) driver.addObject({ kind: 'tap', name: 'tamsel audio tap', undeletable: true });`));
  const result = JSON.parse(run.stdout.trim());
  assert.equal(result.outcome, 'resolved');
  assert.equal(result.objects.length, 27);  // the 25, and the capture's own tap and device
  const stderr = run.stderr.split('\n');
  assert.equal(count(stderr, 'SystemAudioListener Info: Destroying existing tap device ID: '), 20);
  assert.equal(count(stderr, 'SystemAudioListener Error: Failed to destroy tap device '), 20);
  assert.ok(stderr.includes('SystemAudioListener Warning: Hit maximum iterations (20) while clearing tap devices. ' +
    'There might be leftover devices.'));
  assert.equal(count(stderr, 'SystemAudioListener Warning: Hit maximum iterations (20) while clearing aggregate'), 0);
});
