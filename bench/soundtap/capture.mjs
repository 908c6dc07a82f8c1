// Microphone capture as the host pays for it, on a synthetic 44.1 kHz stereo
// float microphone with 512-frame cycles (the common built-in case):
// - the audio thread's cost per cycle (render, conversion to 48 kHz mono
//   16-bit, queueing), measured over cycles delivered in one go;
// - the whole path per cycle, the processing queue and delivery to onData
//   included, and the processor time per second of audio;
// - the latency from a cycle's delivery by the device to its onData call,
//   cycles delivered one at a time at the device's pace.
//
//   node capture.mjs soundtap.node soundtap_test_driver.node [seconds of audio]
//
// It runs itself again with standard error, the system log, left out: the
// log lines are not what is measured.
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

if (!process.env.SOUNDTAP_BENCH_CHILD) {
  const run = spawnSync(process.execPath, [fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: ['inherit', 'inherit', 'ignore'], env: { ...process.env, SOUNDTAP_BENCH_CHILD: '1' },
  });
  process.exit(run.status ?? 1);
}

const require = createRequire(import.meta.url);
const [addonPath, driverPath] = process.argv.slice(2, 4).map((path) => resolve(path));
const audioSeconds = Number(process.argv[4] ?? 60);
const driver = require(driverPath);
driver.useSynthetic();
const { AudioWrapper } = require(addonPath);

const rate = 44100;
const cycleFrames = 512;
const cycleMs = (cycleFrames / rate) * 1000;
driver.load({
  devices: [{ id: 3, name: 'Bench Microphone', inputChannels: 2, sampleRate: rate, cycleFrames,
    signal: { kind: 'noise', amplitude: 0.3, seed: 7 } }],
  defaultInput: 3,
});

const wrapper = new AudioWrapper();
let delivered = 0;
let onArrival = null;
await wrapper.startMicrophoneCaptureWithPromise(() => {
  delivered++;
  if (onArrival) onArrival();
});

const until = async (check) => { while (!check()) await new Promise((r) => setImmediate(r)); };
const cycles = Math.floor((audioSeconds * 1000) / cycleMs);

// In chunks of 50 cycles, half the delivery queue, so that nothing is dropped
// while this thread, the JavaScript one, runs the device.
const chunk = 50;
let audioThreadNs = 0;
let cpu = process.cpuUsage();
const wall = process.hrtime.bigint();
for (let done = 0; done < cycles; done += chunk) {
  const n = Math.min(chunk, cycles - done);
  const target = delivered + n;
  const start = process.hrtime.bigint();
  driver.advance(n * cycleMs + 0.001);  // a microsecond over: rounding never leaves the last cycle out
  audioThreadNs += Number(process.hrtime.bigint() - start);
  await until(() => delivered >= target);
}
const totalNs = Number(process.hrtime.bigint() - wall);
cpu = process.cpuUsage(cpu);
const cpuMs = (cpu.user + cpu.system) / 1000;
console.log(`audio thread per cycle: ${(audioThreadNs / cycles / 1000).toFixed(1)} µs ` +
  `(${(audioThreadNs / 1e6 / audioSeconds).toFixed(2)} ms per audio second)`);
console.log(`whole path per cycle (queue and onData included): ${(totalNs / cycles / 1000).toFixed(1)} µs`);
console.log(`processor time per audio second: ${(cpuMs / audioSeconds).toFixed(2)} ms ` +
  `(${((cpuMs / audioSeconds) / 10).toFixed(3)} % of one core)`);

// Latency: one cycle at a time, at the device's pace.
const latencies = [];
const paced = Math.min(400, cycles);
for (let i = 0; i < paced; i++) {
  const before = delivered;
  const start = process.hrtime.bigint();
  const arrived = new Promise((resolve) => { onArrival = resolve; });
  driver.advance(cycleMs + 0.001);
  await arrived;
  if (delivered === before + 1) latencies.push(Number(process.hrtime.bigint() - start) / 1000);
  await new Promise((r) => setTimeout(r, 1));
}
onArrival = null;
latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))].toFixed(0);
console.log(`latency from a cycle to onData: median ${pick(0.5)} µs, 99th percentile ${pick(0.99)} µs ` +
  `(${latencies.length} cycles)`);

wrapper.stopMicrophoneCapture();
wrapper.dispose();
