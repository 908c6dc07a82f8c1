// soundtap over the PulseAudio back end, as release builds run it: a private
// server (started here, stopped by its pid) with null sinks whose monitors
// are remapped as ordinary sources. paplay plays tones into them: onData
// receives the microphone's, and in combined capture the default sink's as
// system audio beside echo-reduced microphone slices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const addonPath = process.env.SOUNDTAP_ADDON;

// A WAV file of sines: [frequency, amplitude] pairs summed.
function toneWav(path, frequency, seconds, rate = 48000, tones = [[frequency, 16000]]) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    const v = tones.reduce((sum, [f, a]) => sum + a * Math.sin((2 * Math.PI * f * i) / rate), 0);
    data.writeInt16LE(Math.round(v), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// The limit only ends a hang: a loaded machine may take long to start a server.
async function until(check, what, ms = 120000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A private server with the given sinks, each with its monitor remapped as a
// source "<sink>mic"; stopped by its pid when the test ends.
async function privateServer(t, sinks) {
  const dir = mkdtempSync(join(tmpdir(), 'soundtap-pulse-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${socket}` };
  delete env.LD_PRELOAD;  // the server and its tools are not ours
  // A sink is a name, or [name, channels].
  const modules = sinks.map((sink) => (Array.isArray(sink) ? sink : [sink, 0])).flatMap(([sink, channels]) => [
    `--load=module-null-sink sink_name=${sink}${channels ? ` channels=${channels}` : ''}`,
    `--load=module-remap-source master=${sink}.monitor source_name=${sink}mic`]);
  const server = spawn('pulseaudio', ['--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
    '--disable-shm=yes', '--log-target=stderr', '--log-level=error',
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`, ...modules], { env, stdio: 'ignore' });
  t.after(() => {
    process.kill(server.pid, 'SIGCONT');  // a stopped server would hold the signal
    process.kill(server.pid, 'SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });
  await until(() => existsSync(socket) && spawnSync('pactl', ['info'], { env }).status === 0, 'the server');
  return { dir, env, server };
}

// The child's JavaScript to have the server's devices in `devices` before
// `then` runs: the first calls answer none until the server has answered.
const awaitDevices = (then) => `
    const w = new soundtap.AudioWrapper();
    let devices = [];
    const giveUp = Date.now() + 120000;
    const look = setInterval(() => {
      devices = w.listInputDevices();
      if (devices.some((d) => d.isDefault) || Date.now() > giveUp) { clearInterval(look); ${then}; }
    }, 20);`;

// Runs `code` in a child node over the server; resolves with its last JSON line
// once it exits. `onStarted` runs when the child prints "started".
async function runChild(env, code, onStarted) {
  const node = spawn(process.execPath, ['-e', code], { env: { ...env, LD_PRELOAD: process.env.LD_PRELOAD ?? '' } });
  let out = '';
  node.stdout.on('data', (chunk) => { out += chunk; });
  node.stderr.resume();
  await until(() => out.includes('started') || node.exitCode !== null, 'the capture to start');
  const players = onStarted();
  const status = await new Promise((resolve) => (node.exitCode !== null ? resolve(node.exitCode) : node.on('exit', resolve)));
  for (const player of players) player.kill();
  assert.equal(status, 0, out);
  return JSON.parse(out.trim().split('\n').pop());
}

test('a tone played into a private PulseAudio server reaches onData', async (t) => {
  const { dir, env } = await privateServer(t, ['tone']);
  spawnSync('pactl', ['set-default-source', 'tonemic'], { env });
  const wav = join(dir, 'tone.wav');
  toneWav(wav, 1000, 10);

  // The child records until it has 0.6 s of the tone (60 s at most), then
  // reports the tone's frequency and level.
  const code = `
    const soundtap = require(${JSON.stringify(addonPath)});
    ${awaitDevices('start()')}
    const tone = [];
    let count = 0;
    const finish = () => {
      w.stopMicrophoneCapture();
      w.dispose();
      let rising = 0, peak = 0;
      for (let i = 1; i < tone.length; i++) { if (tone[i - 1] < 0 && tone[i] >= 0) rising++; peak = Math.max(peak, Math.abs(tone[i])); }
      console.log(JSON.stringify({ devices, count, hz: rising / (tone.length / 48000), peak }));
    };
    const start = () => w.startMicrophoneCaptureWithPromise((b) => {
      const samples = new Int16Array(b);
      count += samples.length;
      if (tone.length || samples.some((v) => Math.abs(v) > 2000)) tone.push(...samples);
    }).then(() => {
      process.stdout.write('started\\n');
      const deadline = Date.now() + 60000;
      const check = setInterval(() => {
        if (tone.length >= 28800 || Date.now() > deadline) { clearInterval(check); finish(); }
      }, 50);
    }, (e) => { console.log(JSON.stringify({ error: String(e) })); });`;
  const result = await runChild(env, code, () => [spawn('paplay', ['--device=tone', wav], { env, stdio: 'ignore' })]);
  assert.equal(result.error, undefined);
  assert.ok(result.devices.some((d) => d.name.length > 0 && d.isDefault), JSON.stringify(result.devices));
  assert.ok(result.peak > 2000, `peak ${result.peak}`);
  assert.ok(Math.abs(result.hz - 1000) < 40, `${result.hz} Hz`);
});

// The default sink "far" plays a 1 kHz far-end tone; the microphone is the
// monitor of "room", into which the near end (300 Hz) and the far end's echo
// are played. Combined capture delivers the tone as system audio and
// microphone slices in which the echo is weaker against the near end than it
// was in the room.
test('combined capture over PulseAudio: the default sink as system audio, echo-reduced microphone slices', async (t) => {
  const { dir, env } = await privateServer(t, ['far', 'room']);
  spawnSync('pactl', ['set-default-sink', 'far'], { env });
  spawnSync('pactl', ['set-default-source', 'roommic'], { env });
  const far = join(dir, 'far.wav');
  const room = join(dir, 'room.wav');
  // The far end plays for longer than the room: the two players start apart
  // (seconds apart on a loaded machine), and the echo in the room must have
  // its far end playing until the room's last slice, as a real one has.
  toneWav(far, 1000, 40);
  toneWav(room, 0, 12, 48000, [[300, 6000], [1000, 8000]]);

  const code = `
    const soundtap = require(${JSON.stringify(addonPath)});
    const w = new soundtap.AudioWrapper();
    const system = [], slices = [];
    let other = 0;
    // Goertzel power of one frequency.
    const level = (x, f) => {
      const k = 2 * Math.cos(2 * Math.PI * f / 48000);
      let s1 = 0, s2 = 0;
      for (const v of x) { const s0 = v + k * s1 - s2; s2 = s1; s1 = s0; }
      return (s1 * s1 + s2 * s2 - k * s1 * s2) / (x.length * x.length);
    };
    const finish = () => {
      w.stopCombinedCapture();
      w.dispose();
      const tail = slices.slice(-Math.floor(slices.length / 3));
      console.log(JSON.stringify({ system: system.length, slices: slices.length, other,
        systemTone: system.length ? level(system.slice(-48000), 1000) : 0,
        echo: tail.length ? level(tail, 1000) : 0, near: tail.length ? level(tail, 300) : 0 }));
    };
    w.startCombinedCaptureWithPromise((b, isSystem) => {
      const samples = Array.from(new Int16Array(b));
      if (isSystem) system.push(...samples);
      else if (samples.length === 480 && system.length) slices.push(...samples);
      else other++;
    }).then(() => {
      process.stdout.write('started\\n');
      const deadline = Date.now() + 60000;
      const check = setInterval(() => {
        if (slices.length >= 48000 * 3 || Date.now() > deadline) { clearInterval(check); finish(); }
      }, 50);
    }, (e) => { console.log(JSON.stringify({ error: String(e) })); });`;
  const result = await runChild(env, code, () => [spawn('paplay', ['--device=far', far], { env, stdio: 'ignore' }),
    spawn('paplay', ['--device=room', room], { env, stdio: 'ignore' })]);
  assert.equal(result.error, undefined);
  assert.ok(result.slices >= 48000 * 2, `${result.slices} samples of slices`);
  assert.ok(result.systemTone > 1e5, `system tone ${result.systemTone}`);
  // In the room the echo stood at (8000/6000)^2 of the near end's power.
  const before = 10 * Math.log10((8000 / 6000) ** 2);
  const after = 10 * Math.log10(result.echo / result.near);
  assert.ok(before - after > 10, `echo against near end: ${before.toFixed(1)} dB before, ${after.toFixed(1)} dB after`);
});

// A server that takes the connection and never answers (stopped here) holds
// no call: the first answers no devices at once, and once the server answers
// a later call finds them. The wrapper is made while the server is stopped.
test('a server that does not answer holds no call, and a later call finds its devices', async (t) => {
  const { env, server } = await privateServer(t, ['quiet']);
  spawnSync('pactl', ['set-default-source', 'quietmic'], { env });
  process.kill(server.pid, 'SIGSTOP');
  let resumed = false;
  t.after(() => { if (!resumed) process.kill(server.pid, 'SIGCONT'); });
  const code = `
    const soundtap = require(${JSON.stringify(addonPath)});
    const w = new soundtap.AudioWrapper();
    const first = w.listInputDevices();
    // The JavaScript thread is free: this timer runs while the server is
    // still stopped, and the test resumes it only on this line.
    setTimeout(() => {
      console.log(JSON.stringify({ first }));
      process.stdout.write('started\\n');
      const giveUp = Date.now() + 120000;
      const look = setInterval(() => {
        const devices = w.listInputDevices();
        if (devices.some((d) => d.isDefault) || Date.now() > giveUp) {
          clearInterval(look);
          w.dispose();
          console.log(JSON.stringify({ first, devices }));
        }
      }, 20);
    }, 0);`;
  const result = await runChild(env, code, () => {
    resumed = true;
    process.kill(server.pid, 'SIGCONT');
    return [];
  });
  assert.deepEqual(result.first, []);
  assert.ok(result.devices.some((d) => d.name.length > 0 && d.isDefault), JSON.stringify(result.devices));
});

// libpulse has no default channel map past six channels: a stream of seven
// or eight takes its device's own. A tone played into a sink of that many
// channels reaches onData from its monitor as the microphone, alone and in
// combined capture, where the same sink is the default output.
test('sinks and sources of seven and eight channels are captured alone and combined', async (t) => {
  const { dir, env } = await privateServer(t, [['seven', 7], ['eight', 8]]);
  const wav = join(dir, 'tone.wav');
  toneWav(wav, 1000, 30);
  for (const sink of ['seven', 'eight']) {
    spawnSync('pactl', ['set-default-sink', sink], { env });
    spawnSync('pactl', ['set-default-source', `${sink}mic`], { env });
    for (const mode of ['microphone', 'combined']) {
      const combined = mode === 'combined';
      const code = `
        const soundtap = require(${JSON.stringify(addonPath)});
        ${awaitDevices('start()')}
        let system = 0, systemPeak = 0, mic = 0, micPeak = 0;
        const finish = () => {
          ${combined ? 'w.stopCombinedCapture()' : 'w.stopMicrophoneCapture()'};
          w.dispose();
          console.log(JSON.stringify({ system, systemPeak, mic, micPeak }));
        };
        const onData = (b, isSystem) => {
          const samples = new Int16Array(b);
          let peak = 0;
          for (const v of samples) peak = Math.max(peak, Math.abs(v));
          if (isSystem) { system += samples.length; systemPeak = Math.max(systemPeak, peak); }
          else { mic += samples.length; micPeak = Math.max(micPeak, peak); }
        };
        const start = () => w.${combined ? 'startCombinedCaptureWithPromise' : 'startMicrophoneCaptureWithPromise'}(onData).then(() => {
          process.stdout.write('started\\n');
          const deadline = Date.now() + 60000;
          const check = setInterval(() => {
            const heard = micPeak > 1000 && mic >= 48000 && (${!combined} || (systemPeak > 1000 && system >= 48000));
            if (heard || Date.now() > deadline) { clearInterval(check); finish(); }
          }, 50);
        }, (e) => { console.log(JSON.stringify({ error: String(e) })); });`;
      const result = await runChild(env, code, () => [spawn('paplay', [`--device=${sink}`, wav], { env, stdio: 'ignore' })]);
      const what = `${sink} channels, ${mode}: ${JSON.stringify(result)}`;
      assert.equal(result.error, undefined, what);
      assert.ok(result.mic >= 48000 && result.micPeak > 1000, what);
      if (combined) assert.ok(result.system >= 48000 && result.systemPeak > 1000, what);
    }
  }
});
