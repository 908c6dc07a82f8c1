// The pasteboard exports on the X11 clipboard: a private Xvfb, and xclip and
// the X peer (test/x_peer.cpp) as the other applications, the peer owning the
// clipboard as a slow or hostile application would. The pasteboard picks its
// back end at first use, so DISPLAY is set before the addon touches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, execFileSync, spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { runUnderThreadLimit, waitFor } from '../../common/testing/node/support.mjs';
import { startPeer } from './test/x_peer.mjs';
import { startHost as startHostOf, processesOn } from './test/host.mjs';

const require = createRequire(import.meta.url);
let xvfb;
let fr;
// The helpers are plain programs: the sanitizer runtime node is preloaded with stays out of them.
const plainEnv = () => {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
};

before(async () => {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], env: plainEnv() });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  process.env.DISPLAY = `:${display}`;
  fr = require(process.env.FOCUSREADER_ADDON);
});

after(() => {
  for (const child of owners) child.kill('SIGKILL');
  xvfb.kill('SIGKILL');
});

const owners = [];
// xclip stays in the background as the selection's owner until another takes it.
function xclipSet(data, target = 'UTF8_STRING') {
  const child = spawn('xclip', ['-selection', 'clipboard', '-t', target, '-i'], { stdio: ['pipe', 'ignore', 'ignore'], env: plainEnv() });
  owners.push(child);
  child.stdin.end(data);
}
function xclipGet(target = 'UTF8_STRING') {
  return execFileSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { maxBuffer: 64 << 20, timeout: 10000, env: plainEnv() });
}
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await sleep(25);
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('writing text: the change count rises and another application reads it', () => {
  const before = fr.pasteboardChangeCount();
  const after = fr.pasteboardWriteText('from the host ✓');
  assert.ok(after > before);
  assert.equal(fr.pasteboardChangeCount(), after, 'our own ownership is counted once');
  assert.equal(xclipGet().toString(), 'from the host ✓');
});

test('another application taking the selection raises the count; a snapshot, write and restore give it back', async () => {
  const before = fr.pasteboardChangeCount();
  xclipSet('the user copied this');
  await until(() => fr.pasteboardChangeCount() > before, 'the owner change');
  const snapshot = fr.pasteboardSnapshot();
  assert.equal(snapshot.itemCount, 1);
  assert.equal(snapshot.partial, false);
  fr.pasteboardWriteText('pasted by the host');
  assert.equal(xclipGet().toString(), 'pasted by the host');
  assert.equal(fr.pasteboardRestore(snapshot.token), true);
  assert.equal(xclipGet().toString(), 'the user copied this');
});

test('large data of another type travels in pieces both ways', async () => {
  // Several of xclip's pieces (about 1 MiB each) and of ours (256 KiB); not
  // so large that a loaded machine could not read it within the snapshot's 4 s.
  const big = Buffer.alloc(3 * 1024 * 1024);
  for (let i = 0; i < big.length; i += 4096) big[i] = (i / 4096) & 0xff;
  const before = fr.pasteboardChangeCount();
  xclipSet(big, 'image/png');
  await until(() => fr.pasteboardChangeCount() > before, 'the owner change');
  const snapshot = fr.pasteboardSnapshot();
  assert.equal(snapshot.itemCount, 1);
  assert.equal(snapshot.partial, false);
  fr.pasteboardWriteText('host text');
  assert.equal(fr.pasteboardRestore(snapshot.token), true);
  assert.ok(xclipGet('image/png').equals(big));
});

test('an owner that answers late is waited for, within the snapshot\'s bound', async () => {
  // Every answer 1.5 s late: the targets and the text come within the 4 s.
  const peer = startPeer({ DISPLAY: process.env.DISPLAY });
  try {
    const before = fr.pasteboardChangeCount();
    await peer.send('own slow 1500 the user copied this', (line) => 'owner' in line);
    await until(() => fr.pasteboardChangeCount() > before, 'the owner change');
    const snapshot = fr.pasteboardSnapshot();
    assert.equal(snapshot.partial, false);
    assert.equal(snapshot.itemCount, 1);
    fr.pasteboardWriteText('the host\'s text');
    assert.equal(xclipGet().toString(), 'the host\'s text');
    assert.equal(fr.pasteboardRestore(snapshot.token), true);
    assert.equal(xclipGet().toString(), 'the user copied this');
  } finally {
    await peer.stop();
  }
});

test('an owner that answers never, or without end: the snapshot is partial and the clipboard stays the user\'s', async (t) => {
  const cases = [
    // Every answer 5 s late, past the snapshot's bound.
    ['own slow 5000 the user copied this', 'the user copied this'],
    // An INCR transfer whose pieces never end.
    ['own incr', null],
    // 300 targets, none ever answered.
    ['own silent 300', null],
  ];
  for (const [command, text] of cases) {
    const peer = startPeer({ DISPLAY: process.env.DISPLAY });
    try {
      const before = fr.pasteboardChangeCount();
      await peer.send(command, (line) => 'owner' in line);
      await until(() => fr.pasteboardChangeCount() > before, 'the owner change');
      const started = Date.now();
      const snapshot = fr.pasteboardSnapshot();
      t.diagnostic(`${command}: the snapshot took ${Date.now() - started} ms`);
      assert.equal(snapshot.partial, true, command);
      const count = fr.pasteboardChangeCount();
      assert.equal(fr.pasteboardWriteText('the host\'s secret'), count, 'nothing is written over a partial snapshot');
      assert.equal(fr.pasteboardRestore(snapshot.token), true, 'the clipboard is as the user left it');
      const { fed } = await peer.send('ping', (line) => line.pong);
      if (fed > 0) t.diagnostic(`${command}: the owner sent ${fed} bytes`);
      // The endless transfer is read no further than the snapshot's 16 MiB (and a piece).
      assert.ok(fed <= 17 * 1024 * 1024, `${fed} bytes read of an endless transfer`);
      assert.ok(!peer.lines.some((line) => line.lost), 'the owner still holds the clipboard');
      if (text !== null) assert.equal(xclipGet().toString(), text);
      // Once the snapshot is gone, the host writes again.
      assert.ok(fr.pasteboardWriteText('host text') > count);
      await until(() => peer.lines.some((line) => line.lost), 'the owner to lose the clipboard');
    } finally {
      await peer.stop();
    }
  }
});

// Hosts of their own on this display, with the addon loaded.
const startHost = (script) => startHostOf(process.env.FOCUSREADER_ADDON, script, process.env);
// The clipboard as another application pastes it ('' when nobody serves it).
const pasted = (target = 'UTF8_STRING') =>
  spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { env: plainEnv(), maxBuffer: 1 << 24, timeout: 20000 })
    .stdout.toString();
// The processes of the clipboard keeper's program on this display (keepers and guards).
const keepers = () => processesOn(process.env.CLIPBOARD_KEEPER, process.env.DISPLAY);
const pastedBytes = (target) =>
  spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { env: plainEnv(), maxBuffer: 1 << 24, timeout: 20000 }).stdout;
const png = Buffer.alloc(300000);
for (let i = 0; i < png.length; i++) png[i] = (i * 7) & 0xff;

// A host ended before its restore, as one quit or killed while its paste is
// on its way: the user's copy, which the application they copied it from
// gave up to the host's text, is on the clipboard afterwards, text and
// image, served by the guard the host left it with; the guard ends once the
// user copies anew.
test("a host ended between its write and its restore leaves the user's copy on the clipboard", async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  const watcher = startPeer({ DISPLAY: process.env.DISPLAY });
  try {
    for (const signal of ['SIGKILL', 'SIGTERM', 'SIGHUP']) {
      const copied = `the user copied this before ${signal}`;
      assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, signal);
      const host = startHost(`
        const a = fr.pasteboardSnapshot();
        say({ written: fr.pasteboardWriteText('host password s3cr3t'), items: a.itemCount });
        setInterval(() => {}, 1000);`);
      await waitFor(() => host.lines.length > 0, `${signal}: the host's write`);
      assert.equal(host.lines[0].items, 1, signal);
      assert.equal(pasted(), 'host password s3cr3t', signal);
      host.child.kill(signal);
      assert.deepEqual(await host.exited, { code: null, signal }, signal);
      await waitFor(() => pasted() === copied, `${signal}: the user's copy back`);
      assert.ok(pastedBytes('image/png').equals(png), `${signal}: the image back`);
      const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
      assert.ok(keepers().includes(ownerPid), `${signal}: served by the guard`);
    }
    assert.equal((await user.send('own both copied anew', (line) => 'owner' in line)).owner, true);
    await waitFor(() => keepers().length === 0, 'the guards to end');
  } finally {
    await watcher.stop();
    await user.stop();
  }
});

// The user copies anew while the host's text is on the clipboard, then the
// host ends, killed or by an ordinary quit after dropping its snapshot. The
// newer copy is the user's, however it stands: too large to read within any
// bound (3 MB offered only as an image), an owner that answers after the
// guard's wait, or none at all once its program has closed. The guard judges
// it by its targets alone, never takes the clipboard from it, and ends.
test("the user's newer copy stays when the host ends, whatever its size, its owner's pace or its owner's end", async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  const watcher = startPeer({ DISPLAY: process.env.DISPLAY });
  const screenshot = Buffer.alloc(3 * 1024 * 1024);
  for (let i = 0; i < screenshot.length; i += 4096) screenshot[i] = (i / 4096) & 0xff;
  const newer = {
    // A copy whose first target is past any read's bound: { owner pid, stop }.
    'a 3 MB image': async () => {
      const child = spawn('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-i'],
        { stdio: ['pipe', 'ignore', 'ignore'], env: plainEnv() });
      owners.push(child);
      child.stdin.end(screenshot);
      return { pid: child.pid, stop: () => child.kill('SIGKILL') };
    },
    // An owner that answers everything 6 s late, past the guard's 4 s.
    'an owner answering late': async () => {
      const peer = startPeer({ DISPLAY: process.env.DISPLAY });
      await peer.send('own slow 6000 the user copied this anew', (line) => 'owner' in line);
      return { pid: peer.pid, stop: () => peer.stop() };
    },
    // The newer copy's program closed: the clipboard is empty, and stays so.
    'its program closed': async () => {
      const peer = startPeer({ DISPLAY: process.env.DISPLAY });
      await peer.send('own both the user copied this anew', (line) => 'owner' in line);
      await peer.stop();
      await waitFor(async () => (await watcher.send('who-owns', (line) => 'ownerPid' in line)).ownerPid === 0,
        'the closed program to own nothing');
      return { pid: 0, stop: () => {} };
    },
  };
  try {
    for (const [what, copyAnew] of Object.entries(newer)) {
      for (const end of ['SIGKILL', 'quit']) {
        const label = `${what}, ${end}`;
        assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true, label);
        await waitFor(() => keepers().length === 0, `${label}: no keeper left from before`);
        const host = startHost(`
          const a = fr.pasteboardSnapshot();
          fr.pasteboardWriteText('host password s3cr3t');
          say({ written: true });
          const running = setInterval(() => {}, 1000);
          process.stdin.once('data', () => { fr.pasteboardDiscardSnapshot(a.token); clearInterval(running); });`);
        await waitFor(() => host.lines.length > 0, `${label}: the host's write`);
        assert.equal(keepers().length, 1, `${label}: a guard keeps the user's copy`);
        const copy = await copyAnew();
        try {
          if (end === 'SIGKILL') host.child.kill('SIGKILL');
          else host.child.stdin.end('quit\n');
          await host.exited;
          // The guard has judged the newer copy and gone, leaving it as it stands.
          await waitFor(() => keepers().length === 0, `${label}: the guard to leave the newer copy`);
          const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
          assert.equal(ownerPid, copy.pid, `${label}: the newer copy's owner holds the clipboard`);
        } finally {
          await copy.stop();
        }
      }
    }
  } finally {
    await watcher.stop();
    await user.stop();
  }
});

// With no guard to be had (here a limit on the host's processes and threads,
// swept upward: a guard process or its thread cannot be made, or the export
// finds no room for the threads it needs and refuses with an Error), the
// host's text is not written and a restore leaves the user's copy with its
// owner;
// where a guard starts but no keeper can take the restored copy, the guard
// keeps it. Either way the host killed right after its write, or right
// after its restore, loses nothing.
test('no guard, no write: the user\'s copy stays with its owner where no guard can start', async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  const seen = { refused: 0, written: 0 };
  try {
    for (let limit = 8; limit <= 40; limit += 2) {
      for (const killed of ['after its write', 'after its restore']) {
        const what = `limit ${limit}, killed ${killed}`;
        const copied = `the user copied this, ${what}`;
        assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true);
        await waitFor(() => keepers().length === 0, `${what}: no keeper left from before`);
        const run = await runUnderThreadLimit(limit, `
          console.log('started');
          const fr = require(${JSON.stringify(process.env.FOCUSREADER_ADDON)});
          let a, after;
          try {
            a = fr.pasteboardSnapshot();
            after = fr.pasteboardWriteText('host secret');
          } catch (error) {
            // Refused before anything was written.
            console.log(JSON.stringify({ threw: String(error?.message) }));
            process.kill(process.pid, 'SIGKILL');
          }
          if (${killed === 'after its restore'}) fr.pasteboardRestore(a.token);
          console.log(JSON.stringify({ items: a.itemCount, counted: a.changeCount, after }));
          process.kill(process.pid, 'SIGKILL');`);
        const lines = run.stdout.trim().split('\n');
        if (lines[0] !== 'started' || lines.length < 2) continue;  // node or the addon could not start
        const { items, counted, after, threw } = JSON.parse(lines[1]);
        if (threw === undefined && items !== 1) continue;  // the pasteboard's own thread could not start: nothing was read
        const outcome = threw !== undefined || after === counted ? 'refused' : 'written';
        seen[outcome]++;
        await waitFor(() => pasted() === copied, `${what}: the user's copy on the clipboard (${outcome})`);
      }
    }
    assert.ok(seen.refused > 0, 'some limit left no guard to be had');
    assert.ok(seen.written > 0, 'the host writes once a guard can start');
  } finally {
    await user.stop();
  }
});

// Two hosts on one desktop: B saves the user's copy and writes its text; A
// pastes meanwhile. A's snapshot knows B's text by its mark and saves none
// of it, so nothing of A's hands it on; B is killed before its restore. In
// either order of A's restore and B's end, neither host's text is on the
// clipboard afterwards, and B's guard has put the user's copy back (it
// waits while A's text covers the clipboard, for what A's restore leaves),
// however long A's text: the guard knows it by its mark among its targets,
// never by reading it.
test("a host killed between its write and its restore leaves its text to no other host", async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  try {
    const orders = ['A restores, then B is killed', 'B is killed, then A restores'];
    for (const [order, size] of orders.flatMap((order) => [[order, 11], [order, 2 * 1024 * 1024]])) {
      const what = `${order}, ${size} characters of A's`;
      assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true, what);
      await waitFor(() => keepers().length === 0, `${what}: no keeper left from before`);
      const b = startHost(`
        const a = fr.pasteboardSnapshot();
        fr.pasteboardWriteText('host B password s3cr3t');
        say({ written: true });
        setInterval(() => {}, 1000);`);
      await waitFor(() => b.lines.length > 0, `${what}: B's write`);
      const a = startHost(`
        const s = fr.pasteboardSnapshot();
        fr.pasteboardWriteText('host A text'.padEnd(${size}, '.'));
        say({ items: s.itemCount });
        process.stdin.once('data', () => say({ restored: fr.pasteboardRestore(s.token) }));`);
      await waitFor(() => a.lines.length > 0, `${what}: A's write`);
      assert.equal(a.lines[0].items, 0, `${what}: A saved nothing of B's text`);
      const killB = async () => {
        b.child.kill('SIGKILL');
        await b.exited;
      };
      if (order.startsWith('B')) {
        await killB();
        // A's paste goes on meanwhile: its text stays on the clipboard for it.
        for (let i = 0; i < 5; i++) assert.ok(pasted().startsWith('host A text'), `${what}: A's text pasted`);
      }
      // Told, A restores and ends by itself.
      a.child.stdin.end('restore\n');
      assert.deepEqual(await a.exited, { code: 0, signal: null }, what);
      if (order.startsWith('A')) await killB();
      await waitFor(() => pasted() === 'the user copied this', `${what}: the user's copy back`);
      assert.equal(keepers().length, 1, `${what}: B's guard serves it`);
    }
  } finally {
    await user.stop();
  }
});

// The main thread restores the user's copy while a Worker of the same host
// writes its own text, at a moment swept across the restore: only what the
// restore wrote is ever handed on, so no keeper serves the Worker's text,
// then or after the host has ended.
test("a restore hands on only what it wrote, whatever a Worker writes meanwhile", async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  const watcher = startPeer({ DISPLAY: process.env.DISPLAY });
  try {
    assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
    const host = startHost(`
      const { Worker } = require('node:worker_threads');
      const gate = new Int32Array(new SharedArrayBuffer(8));
      const worker = new Worker(\`
        const { workerData, parentPort } = require('node:worker_threads');
        const fr = require(workerData.addon);
        for (let round = 1; ; round++) {
          Atomics.wait(workerData.gate, 0, round - 1);
          for (let i = 0, spins = Atomics.load(workerData.gate, 1); i < spins; i++);
          fr.pasteboardWriteText('worker secret ' + round);
          parentPort.postMessage(round);
        }\`, { eval: true, workerData: { addon: process.argv[1], gate } });
      let round = 0;
      const next = () => new Promise((resolve) => worker.once('message', resolve));
      process.stdin.on('data', async () => {
        round++;
        const s = fr.pasteboardSnapshot();
        fr.pasteboardWriteText('main text ' + round);
        const written = next();
        Atomics.store(gate, 1, round * 250);
        Atomics.store(gate, 0, round);
        Atomics.notify(gate, 0);
        const restored = fr.pasteboardRestore(s.token);
        await written;
        say({ round, restored });
      });
      process.stdin.once('end', () => { worker.terminate(); });`);
    for (let round = 1; round <= 16; round++) {
      host.child.stdin.write('go\n');
      await waitFor(() => host.lines.some((line) => line.round === round), `round ${round}`);
      const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
      if (ownerPid !== host.child.pid) assert.ok(!pasted().includes('worker secret'), `round ${round}: ${pasted()}`);
    }
    host.child.stdin.end();
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    const after = pasted();
    assert.ok(!after.includes('worker secret') && !after.includes('main text'), after);
  } finally {
    await watcher.stop();
    await user.stop();
  }
});

// A clipboard manager that saved the user's copy and answered is afterwards
// a program like any other (a desktop shell can be both): pasting, it gets
// what the clipboard holds, the host's text, never the older copy.
test('a clipboard manager that answered its save is served what the clipboard holds', async () => {
  const user = startPeer({ DISPLAY: process.env.DISPLAY });
  const manager = startPeer({ DISPLAY: process.env.DISPLAY });
  try {
    assert.equal((await manager.send('manager', (line) => 'manager' in line)).manager, true);
    assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
    const host = startHost(`
      const a = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('host text one');
      say({ restored: fr.pasteboardRestore(a.token) });
      process.stdin.once('data', () => { fr.pasteboardWriteText('host text two'); say({ written: true }); });
      setInterval(() => {}, 1000);`);
    const { saved } = await waitFor(() => manager.lines.find((line) => 'saved' in line), 'the manager to save');
    assert.ok(saved.includes('UTF8_STRING'), JSON.stringify(saved));
    host.child.stdin.write('write\n');
    await waitFor(() => host.lines.some((line) => line.written), 'the host to write its text');
    assert.deepEqual(await manager.send('paste UTF8_STRING', (line) => 'pasted' in line), { pasted: 'host text two' });
    assert.equal(pasted(), 'host text two');
    host.child.kill('SIGKILL');
    await host.exited;
  } finally {
    await manager.stop();
    await user.stop();
  }
});
