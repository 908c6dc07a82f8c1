// The pasteboard exports on the X11 clipboard: a private Xvfb, and xclip and
// the X peer (test/x_peer.cpp) as the other applications, the peer owning the
// clipboard as a slow or hostile application would. The pasteboard picks its
// back end at first use, so DISPLAY is set before the addon touches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { startPeer } from './test/x_peer.mjs';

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
