// The host, alone in its process, with a peer that passes files whose last
// close waits as long as the peer likes: a socket lingering on unsent bytes,
// or a file of its own FUSE mount with a page its server never writes back.
// The peer passes one as it connects, before the host asks, and one more on
// each connection once the answer is in, before the host reads. The host
// asks about the first connection, reads it and closes it, and closes the
// second unread. Started by the suite, which kills it by SIGKILL.
//   node passing_host.mjs <addon> <lingering_attacker.py> <linger|fuse-dirty> <refuse|keep>
// With "refuse" the listening socket refuses descriptors before any client
// can reach it ("keep" leaves it as node made it). Prints JSON lines:
// {"refuses"}, the attacker's and server's pids, the answer, then
// {"free":true} once the host's timer has run after the reads and closes.
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir } from './fixture.mjs';
import { onLines, waitFor } from '../../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const [addonPath, attackerScript, kind, mode] = process.argv.slice(2);
const originprobe = require(addonPath);
const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const dir = tempDir('originprobe-passing-');
fs.chmodSync(dir, 0o755);
const sockets = path.join(dir, 'sockets');
fs.mkdirSync(sockets, { mode: 0o777 });
fs.chmodSync(sockets, 0o777);
const socketPath = path.join(sockets, 'host.sock');
const connections = [];
const server = net.createServer({ pauseOnConnect: true }, (conn) => {
  conn.on('error', () => {});
  connections.push(conn);
});
server.listen(socketPath);
// At once, before the socket is open to the peer's user.
say({ refuses: mode === 'refuse' ? originprobe.refusePassedDescriptors(server._handle.fd) : null });
fs.chmodSync(socketPath, 0o777);

let ticks = 0;
setInterval(() => { ticks++; }, 1);

let argv = ['/usr/bin/python3', attackerScript, kind, socketPath, '2'];
if (kind === 'fuse-dirty') {
  // A node of the FUSE device the attacker, another user, may open.
  const device = path.join(dir, 'fuse');
  const { rdev } = fs.statSync('/dev/fuse');
  execFileSync('mknod', ['-m', '0666', device, 'c', String(Math.floor(rdev / 256)), String(rdev % 256)]);
  const mountPoint = path.join(dir, 'mnt');
  fs.mkdirSync(mountPoint, { mode: 0o777 });
  fs.chmodSync(mountPoint, 0o777);
  argv = ['unshare', '-Urm', ...argv, device, mountPoint];
}
const attacker = spawn(argv[0], argv.slice(1), { uid: 65534, gid: 65534, stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
onLines(attacker.stdout, (line) => lines.push(line));
const passes = () => lines.filter((line) => /^(un)?sent /.test(line));
await waitFor(() => passes().length === 2, 'the passes at connect');
const ready = lines.find((line) => line.startsWith('ready '));
say({ attacker: attacker.pid, server: ready ? Number(ready.split(' ')[1]) : undefined });
await waitFor(() => connections.length === 2, 'the connections');

const [asked, refused] = connections;
say({ answer: await originprobe.socketPeer(asked._handle.fd) });
attacker.stdin.write('pass\n');
await waitFor(() => passes().length === 4, 'the passes after the answer');
const read = new Promise((resolve) => asked.once('data', resolve));
asked.resume();
await read;
asked.destroy();
refused.destroy();
const before = ticks;
await waitFor(() => ticks > before + 2, 'the timer after the reads and closes');
say({ free: true, passes: passes() });
// The suite kills this process.
