// A host signed by the test, run as the first process of a pid namespace of
// its own (with a /proc of it), where the client may choose the next pid.
// It is asked about a connection whose waiting byte was written by a
// process that has exited since and whose pid the team-signed client has
// taken: "early", before the host asks; "late", after the host asked and
// while the answer is still to be worked out (the addon's answers held,
// TAMSEL_TEST_HOLD_ANSWERS);
// "unpinned", early as a kernel before 6.5 would see it, naming the writer
// by its pid alone (TAMSEL_TEST_NO_PIDFD_OPTIONS).
// Prints one JSON line: the host's team and, for each, the writer's pid and
// what the addon answers.
//
//   signed-node reused_host.mjs ADDON CLIENT TEAM-CLIENT
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir } from './fixture.mjs';
import { waitFor } from '../../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const [addonPath, client, teamClient] = process.argv.slice(2);
const originprobe = require(addonPath);

const dir = tempDir();
const socketPath = path.join(dir, 'reused.sock');
// Node sets it in the process's own environment, where the addon reads it.
const hold = path.join(dir, 'hold');
process.env.TAMSEL_TEST_HOLD_ANSWERS = hold;
process.env.TAMSEL_TEST_ANSWER_BOUND = '30';
// Held unread, as a host that asks before it reads holds its connections.
const connections = [];
const server = net.createServer({ pauseOnConnect: true }, (conn) => connections.push(conn));
await new Promise((resolve) => server.listen(socketPath, resolve));

// One try: the writer's pid and the answer, or nothing when another process
// of the namespace (a thread node started) took the pid first.
async function attempt(when) {
  connections.length = 0;
  const driver = spawn(client, [socketPath, 'reuse', teamClient, socketPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  driver.stdout.on('data', (chunk) => { out += chunk; });
  const ended = new Promise((resolve) => driver.on('exit', resolve));
  const release = async () => fs.rmSync(hold, { force: true });
  try {
    await waitFor(() => /^connected$/m.test(out) && connections.length === 1, 'the connection');
    const fd = connections[0]._handle.fd;
    // The first call asks the kernel to name the writer of what comes next.
    await originprobe.socketPeer(fd);
    driver.stdin.write('\n');
    await waitFor(() => /^written \d+$/m.test(out), 'the byte written');
    let pending;
    if (when === 'late') {
      fs.writeFileSync(hold, '');
      pending = originprobe.socketPeer(fd);
    }
    driver.stdin.write('\n');
    // The team client has connected: it runs under the writer's pid.
    const [, outcome, pid] = await waitFor(() => connections.length === 2 && /^(reused|missed) (\d+)/m.exec(out),
      'the pid taken');
    await release();
    const result = await (pending ?? originprobe.socketPeer(fd));
    return outcome === 'reused' ? { writer: Number(pid), result } : undefined;
  } finally {
    await release();
    driver.stdin.end();
    for (const conn of connections) conn.destroy();
    await ended;
  }
}

const answers = { appTeamId: originprobe.appTeamId() };
try {
  for (const when of ['early', 'late', 'unpinned']) {
    if (when === 'unpinned') process.env.TAMSEL_TEST_NO_PIDFD_OPTIONS = '1';
    // Bounded: a node thread starting at that very moment is rare.
    for (let i = 0; i < 5 && !answers[when]; i++) answers[when] = await attempt(when);
    if (!answers[when]) throw new Error(`${when}: another process took the writer's pid five times`);
  }
  console.log(JSON.stringify(answers));
} finally {
  await new Promise((resolve) => server.close(resolve));
  fs.rmSync(dir, { recursive: true, force: true });
}
