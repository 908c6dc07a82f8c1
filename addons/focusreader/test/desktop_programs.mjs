// The other programs of a real desktop (test/real_desktop.mjs) as the
// desktop suites start them, each stopped by its pid. `env` reaches the
// desktop (its display and buses).
import { spawn } from 'node:child_process';
import path from 'node:path';

import { onLines, waitFor } from '../../../common/testing/node/support.mjs';
import { startPeer } from './x_peer.mjs';

// The servers' helpers are plain programs: the sanitizer runtime node is preloaded with stays out of them.
export const plainEnv = (env) => {
  const plain = { ...process.env, ...env };
  delete plain.LD_PRELOAD;
  return plain;
};

// A test program of its own on the desktop (plain Python, the program's
// lines collected): { pid, child, lines, stop() }.
export function startProgram(env, script, args = [], extra = {}) {
  const child = spawn('/usr/bin/python3', [path.join(import.meta.dirname, script), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'], env: { ...plainEnv(env), ...extra } });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = [];
  onLines(child.stdout, (line) => {
    if (line) lines.push(JSON.parse(line));
  });
  return {
    child,
    lines,
    stop: async () => {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// The X peer holding on to the window that has the focus, to give it the X
// focus back (there is no window manager to) once another program that took
// it has gone: resolves with that giving back.
export async function focusKeeper(env) {
  const peer = startPeer(env);
  await peer.send('focus', (line) => line.focused);
  await peer.send('return-focus', (line) => line.returned);
  return async () => {
    await peer.send('return-focus', (line) => line.returned);
    await peer.stop();
  };
}

// test/hostile_accessible.py in one of its modes: { pid, lines, tell(order), stop() }.
export async function startAccessible(env, mode) {
  const program = startProgram(env, 'hostile_accessible.py', [mode]);
  const { lines } = program;
  try {
    const { ready: pid } = await waitFor(() => lines.find((line) => line.ready), `the ${mode} application`);
    const tell = async (order) => {
      const before = lines.length;
      program.child.stdin.write(`${JSON.stringify(order)}\n`);
      await waitFor(() => lines.slice(before).some((line) => line.done), `the application told ${JSON.stringify(order)}`);
    };
    return { pid, lines, tell, stop: program.stop };
  } catch (error) {
    await program.stop();
    throw error;
  }
}
