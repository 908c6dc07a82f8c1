// The host, alone in its process, asked about a peer that passed it a file
// of its own FUSE mount whose server never answers a close. Started by the
// suite, which kills it should its JavaScript thread be held for good.
//   node fuse_host.mjs <addon> <fuse_attacker.py>
// Prints JSON lines: the attacker's pids, then {"free":true} once a timer
// and a file read of its own have run while the answer is being worked out,
// then the answer.
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir } from './fixture.mjs';
import { onLines, waitFor } from '../../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const [addonPath, attackerScript] = process.argv.slice(2);
const originprobe = require(addonPath);
const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const dir = tempDir('originprobe-fuse-');
fs.chmodSync(dir, 0o755);
// A node of the FUSE device that the attacker, another user, may open, as
// on machines where /dev/fuse is open to all.
const device = path.join(dir, 'fuse');
const { rdev } = fs.statSync('/dev/fuse');
execFileSync('mknod', ['-m', '0666', device, 'c', String(Math.floor(rdev / 256)), String(rdev % 256)]);
const mountPoint = path.join(dir, 'mnt');
const sockets = path.join(dir, 'sockets');
for (const folder of [mountPoint, sockets]) {
  fs.mkdirSync(folder);
  fs.chmodSync(folder, 0o777);
}
const socketPath = path.join(sockets, 'host.sock');
const connections = [];
const server = net.createServer({ pauseOnConnect: true }, (conn) => connections.push(conn));
await new Promise((resolve) => server.listen(socketPath, resolve));
fs.chmodSync(socketPath, 0o777);

const attacker = spawn('unshare', ['-Urm', '/usr/bin/python3', attackerScript, device, mountPoint, socketPath],
  { uid: 65534, gid: 65534, stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
onLines(attacker.stdout, (line) => lines.push(line));
const sent = await waitFor(() => lines.find((line) => line.startsWith('sent ')), 'the attacker to send its file');
say({ attacker: attacker.pid, server: Number(sent.split(' ')[1]) });
await waitFor(() => connections.length === 1, 'the attacker\'s connection');

const answer = originprobe.socketPeer(connections[0]._handle.fd);
await new Promise((resolve) => setTimeout(resolve, 0));
await fs.promises.readFile('/etc/hostname');
say({ free: true });
const result = await answer;
say({ answer: result, flushes: lines.filter((line) => line === 'flush').length });
// The suite kills the attacker and its server.
