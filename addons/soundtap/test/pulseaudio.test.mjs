// soundtap over the PulseAudio back end, as release builds run it: a private
// server (started here, stopped by its pid) with a null sink whose monitor is
// remapped as an ordinary source; paplay plays a 1 kHz tone into the sink and
// onData receives it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const addonPath = process.env.SOUNDTAP_ADDON;

function toneWav(path, frequency, seconds, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(16000 * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

async function until(check, what, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('a tone played into a private PulseAudio server reaches onData', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'soundtap-pulse-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${socket}` };
  delete env.LD_PRELOAD;  // the server and its tools are not ours
  const server = spawn('pulseaudio', ['--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
    '--disable-shm=yes', '--log-target=stderr', '--log-level=error',
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '--load=module-null-sink sink_name=tone', '--load=module-remap-source master=tone.monitor source_name=tonemic'],
  { env, stdio: 'ignore' });
  t.after(() => {
    process.kill(server.pid, 'SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });
  await until(() => existsSync(socket) && spawnSync('pactl', ['info'], { env }).status === 0, 'the server');
  const wav = join(dir, 'tone.wav');
  toneWav(wav, 1000, 10);

  // The child records until it has 0.6 s of the tone (8 s at most), then
  // reports the tone's frequency and level.
  const code = `
    const soundtap = require(${JSON.stringify(addonPath)});
    const w = new soundtap.AudioWrapper();
    const devices = w.listInputDevices();
    const tone = [];
    let count = 0;
    const finish = () => {
      w.stopMicrophoneCapture();
      w.dispose();
      let rising = 0, peak = 0;
      for (let i = 1; i < tone.length; i++) { if (tone[i - 1] < 0 && tone[i] >= 0) rising++; peak = Math.max(peak, Math.abs(tone[i])); }
      console.log(JSON.stringify({ devices, count, hz: rising / (tone.length / 48000), peak }));
    };
    w.startMicrophoneCaptureWithPromise((b) => {
      const samples = new Int16Array(b);
      count += samples.length;
      if (tone.length || samples.some((v) => Math.abs(v) > 2000)) tone.push(...samples);
    }).then(() => {
      process.stdout.write('started\\n');
      const deadline = Date.now() + 8000;
      const check = setInterval(() => {
        if (tone.length >= 28800 || Date.now() > deadline) { clearInterval(check); finish(); }
      }, 50);
    }, (e) => { console.log(JSON.stringify({ error: String(e) })); });`;
  const node = spawn(process.execPath, ['-e', code], { env: { ...env, LD_PRELOAD: process.env.LD_PRELOAD ?? '' } });
  let out = '';
  node.stdout.on('data', (chunk) => { out += chunk; });
  node.stderr.resume();
  await until(() => out.includes('started'), 'the capture to start');
  const player = spawn('paplay', ['--device=tone', wav], { env, stdio: 'ignore' });
  const code_ = await new Promise((resolve) => node.on('exit', resolve));
  player.kill();
  assert.equal(code_, 0, out);
  const result = JSON.parse(out.trim().split('\n').pop());
  assert.equal(result.error, undefined);
  assert.ok(result.devices.some((d) => d.name.length > 0 && d.isDefault), JSON.stringify(result.devices));
  assert.ok(result.peak > 2000, `peak ${result.peak}`);
  assert.ok(Math.abs(result.hz - 1000) < 40, `${result.hz} Hz`);
});
