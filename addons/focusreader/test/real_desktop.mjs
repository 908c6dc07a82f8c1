// A real desktop of the caller's own, for the tests and the demo: a private
// Xvfb, a private session bus with the accessibility bus on it
// (at-spi-bus-launcher), and the GTK program test/fields.py in front.
// Everything is started here and stopped by its pid.
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';

import { firstLine, onLines, plainEnv, waitFor } from '../../../common/testing/node/support.mjs';

const LAUNCHER = '/usr/libexec/at-spi-bus-launcher';


// `dir` holds the accessibility bus's socket (the desktop's runtime folder).
// Resolves with the environment that reaches the desktop, the GTK program
// ({ pid, child, lines, fieldText(name), focus(name), send(command, answered), visible(name, shown) }) and stop().
export async function startRealDesktop(dir) {
  const servers = [];
  // Standard error is not passed on: what a bus activates inherits it, and
  // must not hold the caller's output open.
  const start = (command, args, env, stdio = ['ignore', 'pipe', 'ignore']) => {
    const child = spawn(command, args, { stdio, env });
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    servers.push(child);
    return child;
  };
  // The launcher ends its accessibility bus (and with it the registry) on
  // SIGTERM; everything else is killed, in the reverse order of its start.
  const stop = async () => {
    for (const child of servers.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill(child.spawnfile === LAUNCHER ? 'SIGTERM' : 'SIGKILL');
      await child.exited;
    }
  };
  try {
    const xvfb = start('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], plainEnv(), ['ignore', 'ignore', 'ignore', 'pipe']);
    const display = `:${await firstLine(xvfb, xvfb.stdio[3])}`;
    const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], plainEnv());
    const session = await firstLine(bus, bus.stdout);
    const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: session, XDG_RUNTIME_DIR: dir };
    start(LAUNCHER, ['--launch-immediately'], plainEnv(env));
    // Asked without activating anything: the bus would start a launcher of its own.
    await waitFor(() => spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.a11y.Bus'],
    { env: plainEnv(env), encoding: 'utf8' }).stdout.includes('true'), 'the accessibility bus');

    const child = start('/usr/bin/python3', [path.join(import.meta.dirname, 'fields.py')], plainEnv(env),
      ['pipe', 'pipe', 'inherit']);
    const lines = [];
    onLines(child.stdout, (line) => {
      if (line) lines.push(JSON.parse(line));
    });
    const ready = await waitFor(() => lines.find((line) => line.ready), 'the GTK program');
    const app = {
      pid: ready.ready,
      child,
      lines,
      fieldText: (name) => lines.filter((line) => line.field === name).at(-1)?.text ?? '',
      focus: async (name) => {
        const before = lines.length;
        child.stdin.write(`focus ${name}\n`);
        await waitFor(() => lines.slice(before).some((line) => line.focused === name), `the focus on ${name}`);
      },
      // Sends a command line and resolves with the first new line that `answered` accepts.
      send: async (command, answered) => {
        const before = lines.length;
        child.stdin.write(`${command}\n`);
        return waitFor(() => lines.slice(before).find(answered), `the GTK program to answer "${command}"`);
      },
      // Shows or hides a field's text, as a form's "show password" switch does.
      visible: async (name, shown) => {
        const before = lines.length;
        child.stdin.write(`visible ${name} ${shown ? 'yes' : 'no'}\n`);
        await waitFor(() => lines.slice(before).some((line) => line.visible === name && line.shown === shown),
          `${name} ${shown ? 'shown' : 'hidden'}`);
      },
    };
    return { env, app, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
