// socketPeer as the host sees it, on a three-deep chain (client, shell,
// shell) below this process: the first call, then the p50 and p95 of repeated
// calls on the same connection, whose unchanged executables are served from
// the examination cache. The client is ad hoc signed, so each examination of
// it hashes the whole file.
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

const server = await startServer(dir);
const chain = await connectThroughShell(server, client, (command) => `/bin/sh -c "${command}"; :`);
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;

let start = process.hrtime.bigint();
const first = await originprobe.socketPeer(chain.fd);
const firstMs = ms(start);
const times = [];
for (let i = 0; i < calls; i++) {
  start = process.hrtime.bigint();
  await originprobe.socketPeer(chain.fd);
  times.push(ms(start));
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(3);
console.log(`socketPeer, chain of ${first.processes.length} (client, shell, shell, then this host and its ancestors)`);
console.log(`first call: ${firstMs.toFixed(3)} ms`);
console.log(`${calls} calls: p50 ${at(0.5)} ms, p95 ${at(0.95)} ms`);

await chain.end();
await server.close();
fs.rmSync(dir, { recursive: true, force: true });
