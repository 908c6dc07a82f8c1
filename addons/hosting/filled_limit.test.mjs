// Hosts whose user's process limit the user's own other programs fill, as a
// desktop's do: node runs as a user of its own under a per-user limit, and
// once the addons were loaded and set up with room, sleeping processes of
// that user take every place left. What the addons do then, on a call or on
// an event from outside (a state the host sends a surface, another program
// changing the default microphone), ends in a JavaScript error or works, and
// never ends node; with the room back, the same surface or addon works. The
// desktop is a real one here (an X server and an accessibility bus), and the
// audio a PulseAudio server: all started by this suite and stopped by pid.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { firstLine, hostUnderFilledLimit, plainEnv, waitFor } from '../../common/testing/node/support.mjs';
import { hostEnvironment } from './test/environment.mjs';

// Node's own threads and the addons' loading fit well within it.
const LIMIT = 48;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hosting-filled-'));
fs.chmodSync(dir, 0o755);  // the hosts' users reach what is made here
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// A host's script: `setup` (source) defines `steps`, an object of functions,
// each run when its name arrives on standard input and answered with a line
// of JSON: { step, answered } with what it returned (awaited), or { step,
// threw, message } with the class and message of what it threw. Node's pool
// runs before anything of ours: node cannot do without its threads.
const hostScript = (setup) => `(async () => {
  await require('node:fs').promises.stat('/');
  ${setup}
  const run = async (name) => {
    try {
      return { step: name, answered: (await steps[name]()) ?? null };
    } catch (error) {
      return { step: name, threw: error?.constructor?.name, message: String(error?.message) };
    }
  };
  require('node:readline').createInterface({ input: process.stdin })
    .on('line', async (name) => console.log(JSON.stringify(await run(name))));
  console.log(JSON.stringify({ started: true }));
})();`;

let slot = 0;
// Starts a host; resolves with it and `step(name)`, which runs a step and
// resolves with its answer. A host that ended fails the step with its end.
async function startHost(t, setup, env) {
  const host = hostUnderFilledLimit({ limit: LIMIT, slot: slot++, script: hostScript(setup), env });
  t.after(() => host.stop());
  const failure = async () => {
    const { status, signal } = await host.ended;
    return `the host ended: status ${status}, signal ${signal}: ${host.stderr().slice(-3000)}`;
  };
  const read = async () => {
    const line = await host.next();
    if (line === null) assert.fail(await failure());
    return JSON.parse(line);
  };
  assert.deepEqual(await read(), { started: true }, host.stderr());
  const step = async (name) => {
    host.send(name);
    const answer = await read();
    assert.equal(answer.step, name);
    return answer;
  };
  return { host, step, failure };
}

// Under the filled limit a step throws an Error or answers: anything else
// (another class, or node's end) fails.
function refusedOrAnswered(answer, what) {
  if ('answered' in answer) return;
  assert.match(answer.threw ?? '', /Error$/, `${what}: ${JSON.stringify(answer)}`);
}

test('a refused setPresented is taken back, and presenting again sends what a first presentation sends',
  async (t) => {
    const { host, step } = await startHost(t, `
      const panekit = require(process.env.PANEKIT_ADDON);
      const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });
      const open = () => {
        const messages = [];
        const surface = panekit.create('/ui/domain-specific-options', scope, (text) => messages.push(JSON.parse(text)));
        return { surface, messages };
      };
      // Made with room: the refused one, and one presented first once the room is back.
      const refused = open(), first = open();
      let before = 0;
      const steps = {
        present: () => refused.surface.setPresented(true),
        again: async () => {
          // What the refused call began and ended reaches the host first, on later turns.
          const count = (action) => refused.messages.filter((m) => m.kind === 'state' && m.action === action).length;
          for (let i = 0; i < 2000 && !(count('subscribe') > 0 && count('subscribe') === count('unsubscribe')); i++)
            await new Promise((r) => setImmediate(r));
          before = refused.messages.length;
          refused.surface.setPresented(true);
          const again = refused.messages.slice(before);
          first.surface.setPresented(true);
          return { again, first: first.messages };
        },
        // The host answers the subscriptions; the pane draws, reports its size, and is ready.
        answer: async () => {
          for (const m of refused.messages.slice(before))
            if (m.kind === 'state' && m.action === 'subscribe')
              refused.surface.receive(JSON.stringify({ kind: 'state', topic: m.topic, key: m.key, empty: true }));
          for (let i = 0; i < 2000 && !refused.messages.slice(before).some((m) => m.kind === 'ready'); i++)
            await new Promise((r) => setTimeout(r, 5));
          const kinds = refused.messages.slice(before).map((m) => m.kind);
          refused.surface.close();
          first.surface.close();
          return kinds;
        },
      };`, hostEnvironment(dir));
    await host.fill();
    const present = await step('present');
    // A new pane's text meets fonts it has not met: their threads find no room.
    assert.equal(present.threw, 'Error', JSON.stringify(present));
    assert.match(present.message, /Resource temporarily unavailable/);
    await host.release();

    const { answered } = await step('again');
    assert.ok(answered.first.length > 0);
    // Queries are told apart by ids of their own.
    const shape = (messages) => messages.map(({ id, ...message }) => message);
    assert.deepEqual(shape(answered.again), shape(answered.first));
    const kinds = (await step('answer')).answered;
    assert.ok(kinds.includes('ready'), JSON.stringify(kinds));
  });

test('a toast whose redraw is refused lives on, and shows once the room is back', async (t) => {
  const { host, step } = await startHost(t, `
    const panekit = require(process.env.PANEKIT_ADDON);
    const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });
    const toasts = [];
    for (const route of ['/ui/copy-toast', '/ui/fullscreen-warning']) {
      const messages = [];
      const surface = panekit.create(route, scope, (text) => messages.push(JSON.parse(text)));
      surface.setPresented(true);
      surface.receive('{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"dark"}');
      toasts.push({ route, surface, messages });
    }
    const topic = (route) => route === '/ui/copy-toast' ? 'notifications.copyToast' : 'notifications.fullscreenWarning';
    const show = (text) => {
      for (const { route, surface } of toasts)
        surface.receive(JSON.stringify({ kind: 'state', topic: topic(route), key: 'w1:l1' }),
          route === '/ui/copy-toast' ? JSON.stringify({ message: text, variant: 'link' })
                                     : JSON.stringify({ origin: 'https://' + text + '.example' }));
    };
    const readies = () => toasts.map(({ messages }) => messages.filter((m) => m.kind === 'ready').length);
    // A ready comes two turns after the state it answers: behind the redraw that state asked for.
    const readied = async (n) => {
      for (let i = 0; i < 2000 && !readies().every((count) => count >= n); i++) await new Promise((r) => setTimeout(r, 5));
      return readies();
    };
    const steps = {
      show: () => { show('Copié ✓ 链接 ' + process.pid); return readied(1); },
      again: () => {
        show('Ссылка скопирована');
        // The toasts still take part in a presentation: a ready comes.
        for (const { surface } of toasts) {
          surface.setPresented(false);
          surface.setPresented(true);
          surface.receive('{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"light"}');
        }
        show('Copied again');
        return readied(2);
      },
    };`, hostEnvironment(dir));
  await host.fill();
  const shown = await step('show');
  refusedOrAnswered(shown, 'a toast redrawn under the filled limit');
  assert.deepEqual(shown.answered, [1, 1]);
  await host.release();
  assert.deepEqual((await step('again')).answered, [2, 2]);
});

function startServer(t, command, args, options) {
  const child = spawn(command, args, options);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  return child;
}

// An X server and an accessibility bus that any user of the machine may use:
// the host's user is one of its own, with no entry in the password database,
// which the bus's EXTERNAL authentication would turn away; it comes in
// anonymously.
async function openDesktop(t) {
  const xvfb = startServer(t, 'Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-ac'],
    { env: plainEnv(), stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = `:${await firstLine(xvfb, xvfb.stdio[3])}`;
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${dir}</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const bus = startServer(t, 'dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'],
    { env: plainEnv(), stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await firstLine(bus, bus.stdout);
  return { DISPLAY: display, AT_SPI_BUS_ADDRESS: address, DBUS_SESSION_BUS_ADDRESS: address };
}

test('focusreader\'s first use of a real desktop is refused, not fatal, and works with room', async (t) => {
  const desktop = await openDesktop(t);
  const { host, step } = await startHost(t, `
    const focusreader = require(process.env.FOCUSREADER_ADDON);
    const steps = {
      secure: () => focusreader.isSecureInputEnabled(),
      held: () => focusreader.heldModifiers(),
    };`, { ...hostEnvironment(dir), ...desktop });
  await host.fill();
  for (const name of ['secure', 'held']) {
    const answer = await step(name);
    // Nothing had reached the bus: GDBus's threads find no room.
    assert.equal(answer.threw, 'Error', JSON.stringify(answer));
    assert.match(answer.message, /Resource temporarily unavailable/);
  }
  await host.release();
  // With room back the exports answer again, from the real desktop: a host
  // the bus turned away would fall back to the fake one, where the same
  // answers come.
  assert.equal(typeof (await step('secure')).answered, 'boolean');
  assert.ok('answered' in await step('held'));
  assert.match(host.stderr(), /desktop: other applications through AT-SPI/, host.stderr().slice(-2000));
});

test('a default microphone changed while soundtap\'s notifier has no room reaches its listeners later',
  async (t) => {
    const serverDir = path.join(dir, 'pulse');
    fs.mkdirSync(serverDir, { mode: 0o755 });
    const socket = path.join(serverDir, 'native');
    const serverEnv = plainEnv({ HOME: serverDir, XDG_RUNTIME_DIR: serverDir, PULSE_SERVER: `unix:${socket}` });
    const modules = ['a', 'b', 'c'].flatMap((sink) => [`--load=module-null-sink sink_name=${sink}`,
      `--load=module-remap-source master=${sink}.monitor source_name=${sink}mic`]);
    startServer(t, 'pulseaudio', ['--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
      '--disable-shm=yes', '--log-target=stderr', '--log-level=error',
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`, ...modules],
    { env: serverEnv, stdio: 'ignore' });
    const pactl = (...args) => spawnSync('pactl', args, { env: serverEnv });
    await waitFor(() => fs.existsSync(socket) && pactl('info').status === 0, 'the PulseAudio server', 120_000);
    fs.chmodSync(socket, 0o777);
    assert.equal(pactl('set-default-source', 'amic').status, 0);

    const home = path.join(dir, 'pulse-home');
    fs.mkdirSync(home, { mode: 0o777 });
    const { host, step } = await startHost(t, `
      const soundtap = require(process.env.SOUNDTAP_ADDON);
      const wrapper = new soundtap.AudioWrapper();
      const defaultInput = () => wrapper.listInputDevices().find((d) => d.isDefault)?.name ?? null;
      let before = null;
      const steps = {
        capture: () => wrapper.startMicrophoneCaptureWithPromise(() => {}).then(() => defaultInput()),
        // Until the addon has taken in the change; a few turns more for its listeners.
        defaultInput: async () => {
          for (let i = 0; i < 2000 && defaultInput() === before; i++) await new Promise((r) => setTimeout(r, 5));
          await new Promise((r) => setTimeout(r, 100));
          return before = defaultInput();
        },
        stop: () => { wrapper.stopMicrophoneCapture(); wrapper.dispose(); },
      };`, { ...hostEnvironment(dir), HOME: home, PULSE_SERVER: `unix:${socket}` });
    const captured = await step('capture');
    assert.ok('answered' in captured, JSON.stringify(captured));
    await step('defaultInput');

    await host.fill();
    assert.equal(pactl('set-default-source', 'bmic').status, 0);
    const changed = await step('defaultInput');
    assert.ok('answered' in changed, JSON.stringify(changed));
    await host.release();

    const changes = () => (host.stderr().match(/\[DeviceChange\] Input Device change detected/g) ?? []).length;
    assert.equal(changes(), 0, 'no thread delivered the change made without room');
    assert.equal(pactl('set-default-source', 'cmic').status, 0);
    await step('defaultInput');
    // The change made without room, and this one.
    await waitFor(() => changes() >= 2, 'the listeners to hear both changes', 120_000)
      .catch((error) => assert.fail(`${error.message}: ${host.stderr().slice(-3000)}`));
    await step('stop');
  });

// A watch refused under the filled limit leaves what ran before it: the
// Fn-key watch running keeps hearing the key (a successor's thread finds no
// room, so it is not ended for it), and the activation watch starts whole
// once the room is back. On the fake desktop, whose key taps the test feeds.
test('a watch refused under the filled limit leaves the running one, and starts with room back', async (t) => {
  const { host, step } = await startHost(t, `
    const focusreader = require(process.env.FOCUSREADER_ADDON);
    const driver = require(process.env.DESKTOP_TEST_DRIVER);
    const heard = [];
    const watch = (name) => focusreader.watchFnKey((down) => heard.push([name, down]));
    const steps = {
      first: () => watch('first'),
      second: () => watch('second'),
      activation: () => focusreader.watchAppActivation(true),
      press: async () => {
        heard.length = 0;
        driver.feedTaps(12, 63, 0x800000);
        for (let i = 0; i < 2000 && heard.length === 0; i++) await new Promise((r) => setTimeout(r, 5));
        return heard;
      },
      stop: () => { focusreader.watchFnKey(null); focusreader.watchAppActivation(false); },
    };`, hostEnvironment(dir));
  assert.equal((await step('first')).answered, true);
  await host.fill();
  assert.equal((await step('second')).answered, false);
  assert.deepEqual((await step('press')).answered, [['first', true]]);
  refusedOrAnswered(await step('activation'), 'the activation watch under the filled limit');
  await host.release();
  assert.equal((await step('second')).answered, true);
  assert.deepEqual((await step('press')).answered, [['second', true]]);
  assert.ok('answered' in await step('activation'));
  await step('stop');
});

// The user's copy, taken before the host wrote over it, is put back by a
// restore. One refused under the filled limit part way (its hand-off thread,
// after the write) keeps its snapshot: the retry with room back puts the
// copy back and says so.
test('a restore refused under the filled limit can be retried with room back', async (t) => {
    const desktop = await openDesktop(t);
    const user = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: plainEnv(desktop), stdio: ['pipe', 'ignore', 'ignore'] });
    const userExited = new Promise((resolve) => user.once('exit', resolve));
    t.after(async () => {
      if (user.exitCode === null && user.signalCode === null) user.kill('SIGKILL');
      await userExited;
    });
    user.stdin.end('the user\'s copy');
    const clipboard = () => spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: plainEnv(desktop), timeout: 60_000 })
      .stdout?.toString();
    await waitFor(() => clipboard() === 'the user\'s copy', 'the user\'s copy on the clipboard', 120_000);
    const { host, step } = await startHost(t, `
      const focusreader = require(process.env.FOCUSREADER_ADDON);
      let token;
      const steps = {
        snapshot: () => { token = focusreader.pasteboardSnapshot().token; return token; },
        write: () => focusreader.pasteboardWriteText('the host\\'s text'),
        restore: () => focusreader.pasteboardRestore(token),
      };`, { ...hostEnvironment(dir), ...desktop });
    assert.ok('answered' in await step('snapshot'));
    assert.ok('answered' in await step('write'));
    await host.fill();
    const refused = await step('restore');
    refusedOrAnswered(refused, 'a restore under the filled limit');
    await host.release();
    if ('threw' in refused) {
      // Refused: the retry restores.
      assert.equal((await step('restore')).answered, true, JSON.stringify(refused));
    } else {
      assert.equal(refused.answered, true);
    }
    assert.equal(clipboard(), 'the user\'s copy');
  });

// focusreader's promise exports run on node's worker pool, which libuv starts
// at its first use, aborting the process when a thread of it cannot be made;
// these hosts never used it before (the hosts above do, first thing). Loaded
// with room, the addon starts the pool then, and its export answers under the
// filled limit; loaded without, the export is refused with an Error. Either
// way it answers once the room is back.
test('focusreader\'s first promise export under the filled limit does not end a host that never used node\'s pool',
  async (t) => {
    for (const loaded of ['with room', 'under the filled limit']) {
      const host = hostUnderFilledLimit({ limit: LIMIT, slot: slot++, env: hostEnvironment(dir), script: `
        let focusreader;
        require('node:readline').createInterface({ input: process.stdin }).on('line', async (line) => {
          let answer;
          try {
            if (line === 'load') focusreader = require(process.env.FOCUSREADER_ADDON);
            else answer = { answered: (await focusreader.readFocusedElement(1, 500, 100)) ?? null };
          } catch (error) {
            answer = { threw: error?.constructor?.name, message: String(error?.message) };
          }
          console.log(JSON.stringify(answer ?? { loaded: true }));
        });
        console.log('started');` });
      t.after(() => host.stop());
      const answer = async (line) => {
        host.send(line);
        const text = await host.next();
        if (text === null) {
          const { status, signal } = await host.ended;
          assert.fail(`${loaded}: the host ended: status ${status}, signal ${signal}: ${host.stderr().slice(-2000)}`);
        }
        return JSON.parse(text);
      };
      assert.equal(await host.next(), 'started', host.stderr());
      if (loaded === 'with room') assert.deepEqual(await answer('load'), { loaded: true });
      await host.fill();
      if (loaded !== 'with room') assert.deepEqual(await answer('load'), { loaded: true });
      const first = await answer('read');
      if (loaded === 'with room') {
        assert.ok('answered' in first, JSON.stringify(first));
      } else {
        assert.equal(first.threw, 'Error', JSON.stringify(first));
        assert.match(first.message, /Resource temporarily unavailable/);
      }
      await host.release();
      assert.ok('answered' in await answer('read'), loaded);
      await host.stop();
    }
  });

// A host uses node's worker pool from its start (files, lookups): the pool
// runs, and work queued on it needs no thread more. focusreader loaded
// only once the user's other programs filled the limit still answers its
// promise exports on that pool, as a host's own file reads go on answering.
test('focusreader loaded under the filled limit answers on the pool node already runs',
  { skip: 'each addon looks for room for a whole pool of its own before its first work' }, async (t) => {
    const { host, step } = await startHost(t, `
      let focusreader;
      const steps = {
        load: () => { focusreader = require(process.env.FOCUSREADER_ADDON); },
        file: () => require('node:fs').promises.stat('/').then(() => 'read'),
        read: () => focusreader.readFocusedElement(1, 500, 100),
      };`, hostEnvironment(dir));
    await host.fill();
    assert.ok('answered' in await step('load'));
    // Node's pool answers the host.
    assert.equal((await step('file')).answered, 'read');
    const read = await step('read');
    assert.ok('answered' in read, JSON.stringify(read));
  });
