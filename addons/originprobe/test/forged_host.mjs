// A host signed by the test, asked about a connection whose waiting byte was
// forged: an unprivileged user connects from the host's own namespaces and
// hands the connection to the first process of a user and pid namespace of
// its own, which starts the team-signed client there (the connection closed
// in it) and writes a byte whose credentials name that client as the writer.
// Prints one JSON line: the host's team, the team client's pid as the host
// numbers it, and what the addon answers before and after the forged byte.
//
//   signed-node forged_host.mjs ADDON CLIENT TEAM-CLIENT AS-USER...
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir } from './fixture.mjs';
import { waitFor } from '../../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const [addonPath, client, teamClient, ...asUser] = process.argv.slice(2);
const originprobe = require(addonPath);

const dir = tempDir();
fs.chmodSync(dir, 0o755);
const socketPath = path.join(dir, 'held.sock');
// Held unread, as a host that asks before it reads holds its connections.
const connections = [];
const server = net.createServer({ pauseOnConnect: true }, (conn) => connections.push(conn));
await new Promise((resolve) => server.listen(socketPath, resolve));
fs.chmodSync(socketPath, 0o777);

// Neither setpriv nor unshare is ours: the sanitizer runtime node preloads
// stays out of them, and the leak checker of our client, which cannot stop
// its threads inside a namespace of its own, is off.
const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` };
delete env.LD_PRELOAD;
const forger = spawn(asUser[0], [...asUser.slice(1), client, socketPath, 'pass',
  '/usr/bin/unshare', '--user', '--pid', '--fork', '--map-root-user', client, '--forge', teamClient, socketPath],
{ stdio: ['pipe', 'pipe', 'inherit'], env });
let out = '';
forger.stdout.on('data', (chunk) => { out += chunk; });
const ended = new Promise((resolve) => forger.on('exit', resolve));
try {
  // The first connection is the forger's, the second the team client's.
  await waitFor(() => connections.length === 2, 'the connection and the team client');
  const teamClientPid = (await originprobe.socketPeer(connections[1]._handle.fd)).processes[0].pid;
  const fd = connections[0]._handle.fd;
  const before = await originprobe.socketPeer(fd);
  forger.stdin.write('\n');
  await waitFor(() => /^forged \d+$/m.test(out), 'the forged byte');
  const after = await originprobe.socketPeer(fd);
  console.log(JSON.stringify({ appTeamId: originprobe.appTeamId(), teamClientPid, before, after }));
} finally {
  forger.stdin.end();
  for (const conn of connections) conn.destroy();
  await ended;
  await new Promise((resolve) => server.close(resolve));
  fs.rmSync(dir, { recursive: true, force: true });
}
