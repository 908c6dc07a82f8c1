// The X peer (test/x_peer.cpp) as a test drives it: commands on its standard
// input, its JSON lines collected; stopped by its pid.
import { spawn } from 'node:child_process';

import { onLines, waitFor } from '../../../common/testing/node/support.mjs';

export function startPeer(env) {
  const plain = { ...process.env, ...env };
  delete plain.LD_PRELOAD;
  const child = spawn(process.env.X_PEER, [], { stdio: ['pipe', 'pipe', 'inherit'], env: plain });
  const lines = [];
  onLines(child.stdout, (line) => {
    if (line) lines.push(JSON.parse(line));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    pid: child.pid,
    lines,
    keys: () => lines.filter((line) => 'key' in line),
    // Sends a command and resolves with the first new line that `answered` accepts.
    send: async (command, answered, what = command) => {
      const before = lines.length;
      child.stdin.write(`${command}\n`);
      return waitFor(() => lines.slice(before).find(answered), `the peer to answer "${what}"`);
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}
