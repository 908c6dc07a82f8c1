// Echo cancellation beside its peers, on the same WAV files: the capture
// engine's canceller (tamsel), speexdsp's, and PulseAudio's module-echo-cancel
// with its webrtc method (Debian's pulseaudio links the same library as we
// do). Three scenes of 10 s at 48 kHz: a linear echo, an echo clipped by the
// loudspeaker, and double talk. For each: ERLE (the microphone's power against
// the output's over the far-end-only stretches of the second half) and
// processor time per second of audio, then tamsel's ratios to each peer.
//
//   node compare.mjs bench_echo_cancel_run
//
// The PulseAudio runs play in real time through a private server (started
// here, stopped by its pid); its processor time is the server's with the
// webrtc method less the same run with the null method.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const runner = process.argv[2];
if (!runner) {
  console.error('usage: node compare.mjs bench_echo_cancel_run');
  process.exit(2);
}
const RATE = 48000;
const SECONDS = 10;
const N = RATE * SECONDS;
const dir = mkdtempSync(join(tmpdir(), 'echo-cancel-bench-'));

// Seeded uniform noise in [-1, 1).
function noise(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state / 2 ** 32 * 2 - 1;
  };
}

// Seeded noise shaped like speech: low-passed, in syllables, with pauses.
function talker(seed, syllablesPerSecond) {
  const next = noise(seed * 7919);
  const out = new Float64Array(N);
  let low = 0;
  for (let i = 0; i < N; i++) {
    low += 0.2 * (next() - low);
    const phase = (i / RATE) * syllablesPerSecond;
    const envelope = Math.floor(phase) % 5 === 4 ? 0 : Math.abs(Math.sin(Math.PI * phase));
    out[i] = low * envelope * 2.5;
  }
  return out;
}
const delayed = (x, ms, gain) => x.map((_, i) => (i >= ms * 48 ? gain * x[i - ms * 48] : 0));
const clip = (x, limit) => x.map((v) => Math.max(-limit, Math.min(limit, v)));
const sum = (...xs) => xs[0].map((_, i) => xs.reduce((s, x) => s + x[i], 0));
const floor = (seed) => {
  const next = noise(seed * 104729);
  return Float64Array.from({ length: N }, () => 0.0003 * next());
};
const active = (x, ranges) => x.map((v, i) => (ranges.some(([a, b]) => i >= a * RATE && i < b * RATE) ? v : 0));

const far = talker(1, 4).map((v) => 0.3 * v);
const near = talker(2, 3).map((v) => 0.3 * v);
const scenes = {
  linear: { mic: sum(delayed(far, 40, 0.5), floor(3)), windows: [[5.2, 10]] },
  clipped: { mic: sum(delayed(clip(far.map((v) => 3 * v), 0.3), 40, 0.5), floor(3)), windows: [[5.2, 10]] },
  'double talk': { mic: sum(delayed(far, 40, 0.5), active(near, [[3, 5], [8, 9]]), floor(3)),
    windows: [[5.2, 7.8], [9.2, 10]], nearWindows: [[8.1, 8.9]] },
};
const nearSamples = Array.from(near, (v) => Math.round(Math.max(-1, Math.min(1, v)) * 32767));
// How much of the near end survives while both talk: the output's power
// against the near end's alone (0 dB: all of it, plus nothing).
const nearKept = (scene, out, offset = 0) =>
  scene.nearWindows ? -erle(nearSamples, out, scene.nearWindows, offset) : undefined;

function writeWav(path, x) {
  const data = Buffer.alloc(x.length * 2);
  for (let i = 0; i < x.length; i++) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, x[i])) * 32767), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVEfmt ', 8); h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(RATE, 24); h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32); h.writeUInt16LE(16, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
}
const samplesOf = (bytes) => Array.from(new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2)));
const readWav = (path) => samplesOf(readFileSync(path).subarray(44));

// ERLE over the windows, with the output shifted by `offset` samples.
function erle(mic, out, windows, offset = 0) {
  let pm = 0, po = 0;
  for (const [a, b] of windows) {
    for (let i = Math.floor(a * RATE); i < Math.floor(b * RATE); i++) {
      pm += mic[i] * mic[i];
      const o = out[i + offset] ?? 0;
      po += o * o;
    }
  }
  return 10 * Math.log10(pm / Math.max(po, 1));
}

const results = {};
const farPath = join(dir, 'far.wav');
writeWav(farPath, far);
for (const [name, scene] of Object.entries(scenes)) {
  const micPath = join(dir, `${name}.wav`);
  writeWav(micPath, scene.mic);
  scene.path = micPath;
  scene.samples = readWav(micPath);
  for (const method of ['tamsel', 'speex']) {
    const outPath = join(dir, `${name}-${method}.wav`);
    const run = spawnSync(runner, [method, farPath, micPath, outPath], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`${method}: ${run.stderr}`);
    const { cpuSeconds, audioSeconds } = JSON.parse(run.stdout);
    const out = readWav(outPath);
    results[`${name}/${method}`] = { erle: erle(scene.samples, out, scene.windows), near: nearKept(scene, out),
      cpuMsPerSecond: (cpuSeconds / audioSeconds) * 1000 };
  }
}

// PulseAudio: far.wav played to the echo canceller's sink, the microphone file
// into a null sink whose monitor is the canceller's source master; the
// cancelled source and the raw microphone are recorded side by side.
const ticks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function pulseRun(scene, method) {
  const home = mkdtempSync(join(dir, 'pulse-'));
  const socket = join(home, 'native');
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, PULSE_SERVER: `unix:${socket}` };
  delete env.LD_PRELOAD;
  const server = spawn('pulseaudio', ['--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
    '--disable-shm=yes', '--log-target=stderr', '--log-level=error',
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '--load=module-null-sink sink_name=farsink rate=48000 channels=1',
    '--load=module-null-sink sink_name=micsink rate=48000 channels=1',
    '--load=module-remap-source master=micsink.monitor source_name=micsrc',
    `--load=module-echo-cancel source_master=micsrc sink_master=farsink aec_method=${method} ` +
      'source_name=ecsrc sink_name=ecsink rate=48000 channels=1 use_volume_sharing=no'], { env, stdio: 'ignore' });
  try {
    for (let i = 0; i < 250 && !(existsSync(socket) && spawnSync('pactl', ['info'], { env }).status === 0); i++) await wait(20);
    const record = (device, path) => spawn('sh', ['-c', `exec parec --device=${device} --format=s16le --rate=48000 --channels=1 --raw > "${path}"`], { env });
    const outPath = join(home, 'out.raw');
    const rawPath = join(home, 'mic.raw');
    const recorders = [record('ecsrc', outPath), record('micsrc', rawPath)];
    await wait(300);
    const before = ticks(server.pid);
    const players = [spawn('paplay', ['--device=ecsink', farPath], { env }), spawn('paplay', ['--device=micsink', scene.path], { env })];
    await Promise.all(players.map((p) => new Promise((resolve) => p.on('exit', resolve))));
    await wait(300);
    const used = (ticks(server.pid) - before) / clockTicks;
    for (const r of recorders) r.kill();
    await wait(100);
    const out = samplesOf(readFileSync(outPath));
    const raw = samplesOf(readFileSync(rawPath));
    // Where the microphone file began in the recordings.
    const onset = (x) => x.findIndex((v) => Math.abs(v) > 300);
    const offset = onset(raw) - onset(scene.samples);
    return { erle: erle(scene.samples, out, scene.windows, offset), near: nearKept(scene, out, offset), cpuSeconds: used };
  } finally {
    process.kill(server.pid, 'SIGTERM');
  }
}

for (const [name, scene] of Object.entries(scenes)) {
  const webrtc = await pulseRun(scene, 'webrtc');
  const idle = await pulseRun(scene, 'null');
  results[`${name}/pulseaudio`] = { erle: webrtc.erle, near: webrtc.near,
    cpuMsPerSecond: (Math.max(webrtc.cpuSeconds - idle.cpuSeconds, 0) / SECONDS) * 1000 };
}

console.log('scene         canceller    ERLE dB   CPU ms per audio s   near end kept in double talk (dB)');
for (const [key, r] of Object.entries(results)) {
  const [scene, method] = key.split('/');
  const kept = r.near === undefined ? '' : r.near.toFixed(1).padStart(8);
  console.log(`${scene.padEnd(13)} ${method.padEnd(12)} ${r.erle.toFixed(1).padStart(7)}   ${r.cpuMsPerSecond.toFixed(2).padStart(8)}             ${kept}`);
}
console.log('\ntamsel against each peer: ERLE difference (dB) and CPU ratio');
for (const scene of Object.keys(scenes)) {
  const ours = results[`${scene}/tamsel`];
  for (const peer of ['speex', 'pulseaudio']) {
    const theirs = results[`${scene}/${peer}`];
    const ratio = theirs.cpuMsPerSecond > 0 ? (ours.cpuMsPerSecond / theirs.cpuMsPerSecond).toFixed(2) : 'n/a';
    console.log(`${scene.padEnd(13)} vs ${peer.padEnd(11)} ERLE ${(ours.erle - theirs.erle).toFixed(1).padStart(6)} dB   CPU x${ratio}`);
  }
}
rmSync(dir, { recursive: true, force: true });
