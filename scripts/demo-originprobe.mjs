// The host's question to originprobe: who is behind this Unix socket? A
// small client, signed ad hoc, connects through `sh -c`; the answer lists it,
// its shell, this node and their ancestors.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startServer, connectThroughShell } from '../addons/originprobe/test/fixture.mjs';

const [addonPath, clientBinary, codesign] = process.argv.slice(2);
const originprobe = createRequire(import.meta.url)(addonPath);
const dir = tempDir('demo-originprobe-');
const client = path.join(dir, 'client');
fs.copyFileSync(clientBinary, client);
execFileSync(codesign, ['sign', client, '--identifier', 'com.example.demo-client', '--adhoc']);

console.log(`$ node -e 'require("originprobe.node").appTeamId()'   (this node is unsigned)`);
console.log(JSON.stringify(originprobe.appTeamId()));
const server = await startServer(dir);
const chain = await connectThroughShell(server, client);
console.log(`$ sh -c 'client SOCKET; :' connects; socketPeer(fd) answers:`);
const { uid, processes } = await originprobe.socketPeer(chain.fd);
console.log(`uid ${uid}, ${processes.length} processes:`);
for (const { pid, path: exe, signature } of processes.slice(0, 4)) {
  const facts = signature ? JSON.stringify(signature) : '(no signature)';
  console.log(`  ${pid} ${exe} ${facts}`);
}
if (processes.length > 4) console.log(`  ... ${processes.length - 4} more, up to at most 32, never process 1`);
await chain.end();
await server.close();
fs.rmSync(dir, { recursive: true, force: true });
