// socketPeer as the host sees it, on a three-deep chain (client, shell,
// shell) below this process: p50 and p95 of repeated calls on the same
// connection, first while the just-signed client is too fresh to be cached,
// then once its unchanged executable is served from the examination cache.
// The client is ad hoc signed, so each examination of it hashes the file.
//
//   node peer.mjs ORIGINPROBE.node CLIENT TAMSEL-CODESIGN [calls]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startServer, connectThroughShell } from '../../addons/originprobe/test/fixture.mjs';

const require = createRequire(import.meta.url);
const [addonPath, clientBinary, codesign, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 300);
const originprobe = require(addonPath);

const dir = tempDir('originprobe-bench-');
const client = path.join(dir, 'client');
fs.copyFileSync(clientBinary, client);
fs.chmodSync(client, 0o755);
execFileSync(codesign, ['sign', client, '--identifier', 'com.example.bench', '--adhoc']);
const signedAt = Date.now();

const server = await startServer(dir);
const chain = await connectThroughShell(server, client, (command) => `/bin/sh -c "${command}"; :`);
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;

async function measure(count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await originprobe.socketPeer(chain.fd);
    times.push(ms(start));
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p95: at(0.95) };
}
const show = ({ p50, p95 }) => `p50 ${p50.toFixed(3)} ms, p95 ${p95.toFixed(3)} ms`;

const { processes } = await originprobe.socketPeer(chain.fd);
console.log(`socketPeer, chain of ${processes.length} (client, shell, shell, then this host and its ancestors)`);
// Just signed: the client's examination is not cached yet.
const fresh = await measure(20);
console.log(`client changed < 3 s ago (examined afresh), 20 calls: ${show(fresh)}`);
await new Promise((resolve) => setTimeout(resolve, Math.max(0, signedAt + 3100 - Date.now())));
const cached = await measure(calls);
console.log(`unchanged client (cached examination), ${calls} calls: ${show(cached)}`);
console.log(`fresh / cached p50: ${(fresh.p50 / cached.p50).toFixed(2)}`);

await chain.end();
await server.close();
fs.rmSync(dir, { recursive: true, force: true });
