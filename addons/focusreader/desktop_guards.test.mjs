// focusreader's guards on a real desktop of its own (test/real_desktop.mjs:
// a private Xvfb, session bus and accessibility bus, and the GTK program
// test/fields.py in front), against the other programs a user's desktop may
// hold: GTK's password hint showing a hidden field's last character, a
// client moving the focus or taking the keyboard while the host types, a
// keyboard keeper answering late, a clipboard history tool re-offering what
// it saw (plain, or every target), the clipboard keeper stopped as it
// starts, a second host's text staying long, and an application answering
// hostile ranges, the user copying again the text a killed host wrote,
// and a program forging a host window's mark.
// Every server and program is started here and stopped by its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from '../../common/testing/node/support.mjs';
import { startRealDesktop } from './test/real_desktop.mjs';
import { startPeer } from './test/x_peer.mjs';
import { startHost as startHostOf, processesOn } from './test/host.mjs';
import { focusKeeper, plainEnv, startAccessible, startProgram } from './test/desktop_programs.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.FOCUSREADER_ADDON;
let dir;
let desktop;
let fr;
let app; // the GTK program

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'focusreader-guards-'));
  desktop = await startRealDesktop(dir);
  app = desktop.app;
  // The desktop is chosen at the addon's first use: set before that.
  Object.assign(process.env, desktop.env);
  fr = require(addonPath);
});

after(async () => {
  await desktop?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const noText = { hasValue: false, value: '', selectedText: '', selectionStart: null, selectionLength: null,
  numberOfCharacters: -1 };
const textOf = (element) => Object.fromEntries(Object.keys(noText).map((key) => [key, element[key]]));

// Types `text` once the field was set as `reset` sets it, and again (set
// anew) until the program holds it whole: on a loaded machine a post may be
// refused (the focus moving in, the keyboard keeper late), which sends
// nothing. Bounded.
async function typeUntilTaken(pid, reset, text, taken, what) {
  for (let attempt = 0; attempt < 20; attempt++) {
    await reset();
    if (await fr.typeUnicode(pid, text)) {
      await waitFor(taken, `${what}: the typed text (${JSON.stringify(text)})`);
      return;
    }
  }
  assert.fail(`${what}: "${text}" was refused 20 times`);
}

// The focused field reads as a password field, nothing of its text, and is secure input.
async function readsHidden(pid, what) {
  await waitFor(() => fr.isSecureInputEnabled() === true, `${what}: secure input`);
  const element = await fr.readFocusedElement(pid, 5000, 0);
  assert.equal(element.subrole, 'AXSecureTextField', what);
  assert.deepEqual(textOf(element), noText, what);
  for (const keep of ['start', 'end']) assert.deepEqual(await fr.readElementState(element.token, 5000, 0, keep), noText, `${what}, ${keep}`);
  fr.releaseElement(element.token);
}

// GTK may show the character typed last in a hidden field in clear (the
// user's password hint), wherever in the text it was typed: a GTK 4 entry
// whose text is hidden (the role of any text) and GTK 3's PIN spin button
// hidden before its accessible was made (the role of a spin button) read as
// password fields, typed in any order, one character or many, with the
// hint on and off.
test('hidden GTK 3 and GTK 4 fields give nothing of their text, typed in any order, with the password hint on or off', async () => {
  // what, the text the field starts with (the caret at its start), typed, what it then holds
  const orders = (whole) => [
    ['one character', '', whole[0], whole[0]],
    ['typed whole', '', whole, whole],
    ['the first character typed last', whole.slice(1), whole[0], whole],
  ];
  for (const hint of [false, true]) {
    const giveBack = await focusKeeper(desktop.env);
    const entry = startProgram(desktop.env, 'fields_gtk4.py', hint ? ['hidden', 'hint'] : ['hidden']);
    try {
      const { ready: pid } = await waitFor(() => entry.lines.find((line) => line.ready), 'the GTK 4 program');
      await waitFor(async () => (await fr.readFocusedElement(pid, 5000, 0))?.role === 'AXTextField', 'the GTK 4 entry on the bus');
      const holds = () => entry.lines.filter((line) => 'text' in line).at(-1)?.text;
      for (const [order, start, typed, whole] of orders('hunter2')) {
        const what = `GTK 4, hint ${hint ? 'on' : 'off'}, ${order}`;
        const reset = async () => {
          const before = entry.lines.length;
          entry.child.stdin.write(`set ${start}\n`);
          await waitFor(() => entry.lines.slice(before).some((line) => line.set === start), `${what}: the entry set`);
        };
        await typeUntilTaken(pid, reset, typed, () => holds() === whole, what);
        await readsHidden(pid, what);
      }
    } finally {
      await entry.stop();
      await giveBack();
    }
  }

  // A spin button puts its number back in place of an empty text (as the
  // focus events of a post's keyboard grab reach it): its single digit is
  // set, and typed digits go after or before others.
  await app.focus('pin');
  try {
    await focusedOnBus('PIN');
    for (const hint of [0, 600000]) {
      await app.send(`hint ${hint}`, (line) => line.hint === hint);
      // what, how it is set, the text set, typed, what it then holds
      const pinOrders = [
        ['one digit', 'set', '7', '', '7'],
        ['the last digit typed', 'set-at-end', '123', '4', '1234'],
        ['the first digit typed last', 'set', '234', '1', '1234'],
      ];
      for (const [order, how, start, typed, whole] of pinOrders) {
        const what = `GTK 3 PIN, hint ${hint ? 'on' : 'off'}, ${order}`;
        const reset = () => app.send(`${how} pin ${start}`, (line) => line.set === 'pin');
        if (typed) await typeUntilTaken(app.pid, reset, typed, () => app.fieldText('pin') === whole, what);
        else await reset();
        await readsHidden(app.pid, what);
      }
    }
  } finally {
    await app.send('hint 0', (line) => line.hint === 0);
    await app.focus('name');
  }
});

// GTK moves its focus before the accessibility bus shows it there.
const focusedOnBus = (title) => waitFor(async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  return element?.title === title && element;
}, `the focus on ${title} on the accessibility bus`);

// Ranges another application claims for the character it shows: none is
// that character's, and none may end the host (a difference past a signed
// int's reach among them). The field reads as a password field then.
test('hostile ranges for the character a field shows read as a password field, and end nothing', async () => {
  const told = await startAccessible(desktop.env, 'field');
  try {
    await told.tell({ text: 'hunter2' });
    const int = 2 ** 31;
    for (const range of [[1, -int], [-int, int - 1], [0, int - 1], [int - 1, -int], [-int, -int], [3, 1], [0, 0], [1, 2]]) {
      await told.tell({ range });
      const element = await fr.readFocusedElement(told.pid, 5000, 0);
      assert.equal(element.subrole, 'AXSecureTextField', `${range}`);
      assert.deepEqual(textOf(element), noText, `${range}`);
    }
    await told.tell({ range: null });
    assert.equal((await fr.readFocusedElement(told.pid, 5000, 0)).value, 'hunter2');
  } finally {
    await told.stop();
  }
});

// Another client moves the focus between its own window and the program's,
// 0.2 ms apart, while the host types word after word (each one batch): the
// other client gets no key, whatever moment the focus moved at, and the
// program gets whole words, every one whose post answered true among them
// (a post answers false too where the focus moved once its keys had gone,
// as the key-ups found it).
test('a client moving the focus without pause gets no key of the text typed for another', async () => {
  const peer = startPeer(desktop.env);
  let flipping = false;
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    await fr.setValue(element.token, '', 5000, 0);
    await waitFor(() => app.fieldText('name') === '', 'an empty field');
    await peer.send('window', (line) => 'window' in line);
    await peer.send('flip-focus', (line) => line.flipping === true);
    flipping = true;
    const typed = [];
    for (let word = 0; word < 300; word++) {
      const text = `w${word}.`;
      if (await fr.typeUnicode(app.pid, text)) typed.push(text);
    }
    await peer.send('stop-flip', (line) => line.flipping === false);
    flipping = false;
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the other client got none of the keys');
    assert.ok(typed.length > 0, 'some posts found the program in front');
    // Every word posted arrives (one more key, sent after them all, shows they have).
    await waitFor(() => fr.typeUnicode(app.pid, '#'), 'the last key sent');
    await waitFor(() => app.fieldText('name').endsWith('#'), 'the last key');
    const arrived = app.fieldText('name').slice(0, -1).split('.').slice(0, -1);
    const numbers = arrived.map((word) => Number(/^w(\d+)$/.exec(word)?.[1]));
    assert.ok(numbers.every((number, i) => number >= 0 && (i === 0 || number > numbers[i - 1])), app.fieldText('name'));
    for (const word of typed) assert.ok(arrived.includes(word.slice(0, -1)), `${word} answered true: ${app.fieldText('name')}`);
    assert.deepEqual(peer.keys(), []);
  } finally {
    if (flipping) await peer.send('stop-flip', (line) => line.flipping === false);
    await peer.stop();
  }
});

// The keyboard keepers on this display.
const keyboardKeepers = () => processesOn(process.env.KEYBOARD_KEEPER, process.env.DISPLAY);

// The keeper of the user's keyboard state stopped past the host's wait: the
// post is refused, nothing typed, and the state the host told the keeper of
// is not put back once it answers, late: the user has changed it since.
test("a keyboard keeper answering past the host's wait puts back nothing the user changed since", async () => {
  const peer = startPeer(desktop.env);
  const stopped = [];
  try {
    // The name field in front, whatever the tests before left focused.
    await app.focus('password');
    await app.focus('name');
    const element = await focusedOnBus('Name');
    await peer.send('lock 2 0', (line) => 'locked' in line);
    // A post under Caps Lock sets it aside: this process's keeper runs.
    await typeUntilTaken(app.pid, async () => {
      await fr.setValue(element.token, '', 5000, 0);
      await waitFor(() => app.fieldText('name') === '', 'an empty field');
    }, 'a', () => app.fieldText('name') === 'a', 'the first key');
    const keepers = keyboardKeepers();
    assert.ok(keepers.length >= 1);
    for (const pid of keepers) {
      process.kill(pid, 'SIGSTOP');
      stopped.push(pid);
    }
    assert.equal(await fr.typeUnicode(app.pid, 'b'), false, 'refused without the keeper\'s word');
    // The user turns Caps Lock off meanwhile.
    await peer.send('lock 0 0', (line) => 'locked' in line);
    for (const pid of stopped.splice(0)) process.kill(pid, 'SIGCONT');
    await waitFor(() => keepers.every((pid) => !keyboardKeepers().includes(pid)), 'the late keeper to end');
    assert.deepEqual(await peer.send('state', (line) => 'group' in line), { locked: 0, latched: 0, group: 0 });
    // Nothing was typed, and typing goes on with a keeper of its own.
    await typeUntilTaken(app.pid, async () => {}, 'c', () => app.fieldText('name').endsWith('c'), 'typing after');
    assert.equal(app.fieldText('name'), 'ac');
  } finally {
    for (const pid of stopped) process.kill(pid, 'SIGCONT');
    await peer.send('lock 0 0', (line) => 'locked' in line);
    await peer.stop();
  }
});

// A host of its own running `script` with `fr` (the addon) loaded and `say(value)` printing a JSON line.
const startHost = (script) => startHostOf(addonPath, script, { ...process.env, ...desktop.env });
// The clipboard as another application pastes it ('' when nobody serves it).
const pasted = () => spawnSync('xclip', ['-selection', 'clipboard', '-t', 'UTF8_STRING', '-o'],
  { env: plainEnv(desktop.env), maxBuffer: 1 << 24, timeout: 20000 }).stdout.toString();
// The processes of the clipboard keeper's program on this display (keepers and guards).
const clipboardKeepers = () => processesOn(process.env.CLIPBOARD_KEEPER, process.env.DISPLAY);
const isGuard = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').includes('guard');
  } catch {
    return false;
  }
};

// A clipboard history tool keeps the host's text as plain text (without
// its mark) and re-offers it once the host's end leaves the clipboard
// empty: the host's text does not stay, and the user's copy is back.
test("the host's text re-offered by a clipboard history tool after the host's end gives way to the user's copy", async () => {
  const user = startPeer(desktop.env);
  const tool = startPeer(desktop.env);
  const hosts = [];
  try {
    await tool.send('history', (line) => line.history);
    for (const signal of ['SIGKILL', 'SIGTERM']) {
      const copied = `the user copied this before ${signal}`;
      const hostText = `the host text ${signal}`;
      await waitFor(() => clipboardKeepers().length === 0, `${signal}: no keeper left from before`);
      assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, signal);
      await waitFor(() => tool.lines.some((line) => line.seen === copied), `${signal}: the tool to see the user's copy`);
      const host = startHost(`
        const a = fr.pasteboardSnapshot();
        say({ written: fr.pasteboardWriteText(${JSON.stringify(hostText)}), items: a.itemCount });
        setInterval(() => {}, 1000);`);
      hosts.push(host);
      await waitFor(() => host.lines.length > 0, `${signal}: the host's write`);
      assert.equal(host.lines[0].items, 1, signal);
      await waitFor(() => tool.lines.some((line) => line.seen === hostText), `${signal}: the tool to see the host's text`);
      host.child.kill(signal);
      await host.exited;
      await waitFor(() => pasted() === copied, `${signal}: the user's copy back`);
      const reoffered = tool.lines.some((line) => line.reoffered === hostText);
      // Whichever came first, the guard or the tool, the user's copy stays.
      await tool.send('ping', (line) => line.pong);
      assert.equal(pasted(), copied, `${signal}: the user's copy stays (the tool re-offered: ${reoffered})`);
      // The user copies anew: the guard ends.
      assert.equal((await user.send(`own both copied anew ${signal}`, (line) => 'owner' in line)).owner, true);
    }
    // The tool re-offered the host's text at least once: what the guard took back.
    assert.ok(tool.lines.some((line) => 'reoffered' in line && line.reoffered.startsWith('the host text')),
      JSON.stringify(tool.lines.filter((line) => 'reoffered' in line)));
  } finally {
    // A failed run ends its host too: it would keep the suite from ending.
    for (const host of hosts) {
      if (host.child.exitCode !== null || host.child.signalCode !== null) continue;
      host.child.kill('SIGKILL');
      await host.exited;
    }
    await tool.stop();
    await user.stop();
  }
});

// The keeper a restore hands the user's copy to, stopped as it starts (at
// whatever point of its start the stop lands: before it says its window,
// before it takes the clipboard, or after) and let go on only once the
// restore has given up waiting for it; the host meanwhile stays, is killed,
// or quits. The user's copy is on the clipboard afterwards, whichever
// process serves it.
test("the user's copy survives a keeper stopped as it starts, whatever the host does meanwhile", async () => {
  const user = startPeer(desktop.env);
  const hosts = [];
  try {
    for (const end of ['stays', 'SIGKILL', 'quit']) {
      for (let run = 0; run < 2; run++) {
        const what = `${end} ${run + 1}`;
        const copied = `the user copied this, ${what}`;
        await waitFor(() => clipboardKeepers().length === 0, `${what}: no keeper left from before`);
        assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, what);
        const host = startHost(`
          const a = fr.pasteboardSnapshot();
          fr.pasteboardWriteText('host password s3cr3t');
          say({ written: true });
          const running = setInterval(() => {}, 1000);
          process.stdin.on('data', (data) => {
            if (String(data).startsWith('restore')) say({ restored: fr.pasteboardRestore(a.token) });
            else clearInterval(running);
          });`);
        hosts.push(host);
        await waitFor(() => host.lines.some((line) => line.written), `${what}: the host's write`);
        const guards = new Set(clipboardKeepers());
        host.child.stdin.write('restore\n');
        // The keeper, stopped as soon as it is seen (its first process ends
        // at once, leaving the one that keeps: whichever is still there).
        const keeper = await waitFor(() => {
          const pid = clipboardKeepers().find((candidate) => !guards.has(candidate) && !isGuard(candidate));
          try {
            return pid && (process.kill(pid, 'SIGSTOP'), pid);
          } catch {
            return false; // gone meanwhile
          }
        }, `${what}: the keeper`, 60000);
        let stopped = true;
        try {
          await waitFor(() => host.lines.some((line) => 'restored' in line), `${what}: the restore`, 60000);
          if (end === 'SIGKILL') host.child.kill('SIGKILL');
          if (end === 'quit') host.child.stdin.end('quit\n');
          if (end !== 'stays') await host.exited;
        } finally {
          try {
            process.kill(keeper, 'SIGCONT');
          } catch {
            // Ended already: stopped as its first process, which the host's start ends once it gives up.
          }
          stopped = false;
        }
        // Served by the host, its guard or the keeper: once the keeper has
        // ended or holds the clipboard, the copy is there, and stays.
        await waitFor(() => pasted() === copied, `${what}: the user's copy`);
        if (end === 'stays') {
          host.child.stdin.end('quit\n');
          await host.exited;
          await waitFor(() => pasted() === copied, `${what}: the user's copy after the host's quit`);
        }
        assert.ok(!stopped);
        assert.equal(pasted(), copied, what);
        assert.equal((await user.send(`own both copied anew, ${what}`, (line) => 'owner' in line)).owner, true, what);
      }
    }
  } finally {
    // A failed run ends its host too: it would keep the suite from ending.
    for (const host of hosts) {
      if (host.child.exitCode !== null || host.child.signalCode !== null) continue;
      host.child.kill('SIGKILL');
      await host.exited;
    }
    await user.stop();
  }
});

// Faults still open, shown by running with FOCUSREADER_OPEN_FAULTS=1.
const openFault = process.env.FOCUSREADER_OPEN_FAULTS ? false : 'an open fault';

// Another client takes and lets go of the keyboard (an active grab, as a
// menu opening and closing does), 0.2 ms apart, while the host types word
// after word for the program in front: no key typed for the program reaches
// the grabbing client.
test('a client taking the keyboard without pause gets no key of the text typed for another', async () => {
  const peer = startPeer(desktop.env);
  let grabbing = false;
  try {
    // The name field in front, whatever the tests before left focused.
    await app.focus('password');
    await app.focus('name');
    const element = await focusedOnBus('Name');
    await fr.setValue(element.token, '', 5000, 0);
    await waitFor(() => app.fieldText('name') === '', 'an empty field');
    await peer.send('flip-grab', (line) => line.grabbing === true);
    grabbing = true;
    let posted = 0;
    for (let word = 0; word < 300; word++) if (await fr.typeUnicode(app.pid, `w${word}.`)) posted++;
    await peer.send('stop-grab', (line) => line.grabbing === false);
    grabbing = false;
    await peer.send('ping', (line) => line.pong);
    assert.ok(posted > 0, 'some posts found the keyboard free');
    assert.deepEqual(peer.keys(), [], `the grabbing client got ${peer.keys().length} keys (${posted} posts answered true)`);
  } finally {
    if (grabbing) await peer.send('stop-grab', (line) => line.grabbing === false);
    await peer.stop();
  }
});

// A host of its own loads the addon under the sanitizers: on a loaded
// machine its first line may take long.
const kHostStart = 180000;

// A host of its own that snapshots the clipboard, writes `text` over it and stays.
const writer = (text) => startHost(`
  const a = fr.pasteboardSnapshot();
  say({ written: fr.pasteboardWriteText(${JSON.stringify(text)}), items: a.itemCount });
  setInterval(() => {}, 1000);`);

// The user's copy `copied` (owned by the peer `user`), and a host writing
// `hostText` over it: its snapshot holds the copy, and a guard of its own
// runs. `meanwhile` runs between the copy and the host's start. The host
// goes into `hosts` (ended by endHosts whatever the case does).
async function hostOverCopy(user, copied, hostText, hosts, what, meanwhile = async () => {}) {
  await waitFor(() => clipboardKeepers().length === 0, `${what}: no keeper left from before`);
  assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, what);
  await meanwhile();
  const host = writer(hostText);
  hosts.push(host);
  await waitFor(() => host.lines.length > 0, `${what}: the host's write`, kHostStart);
  assert.equal(host.lines[0].items, 1, what);
  const guards = clipboardKeepers().filter(isGuard);
  assert.ok(guards.length > 0, `${what}: the host's guard`);
  return { host, guards };
}

// Kills the hosts still running: a failed case's host would keep the suite from ending.
async function endHosts(hosts) {
  for (const host of hosts) {
    if (host.child.exitCode !== null || host.child.signalCode !== null) continue;
    host.child.kill('SIGKILL');
    await host.exited;
  }
}

// Two hosts: the first writes its text over the user's copy, the second its
// own over the first's (its snapshot of another host's text saves nothing),
// and the first is killed. The second keeps its text on the clipboard a
// long while (past the minute a guard once waited at most), then restores
// its snapshot of nothing: the first's guard, which alone holds the user's
// copy, is still there and puts it back.
test("the user's copy survives a host killed while another host's text stays long", { timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const hosts = [];
  try {
    const copied = 'the user copied this before two hosts';
    const { host: first, guards } = await hostOverCopy(user, copied, 'the first host text', hosts, 'the first host');
    const second = startHost(`
      const b = fr.pasteboardSnapshot();
      say({ written: fr.pasteboardWriteText('the second host text'), items: b.itemCount });
      const running = setInterval(() => {}, 1000);
      process.stdin.on('data', () => {
        say({ restored: fr.pasteboardRestore(b.token) });
        clearInterval(running);
      });`);
    hosts.push(second);
    await waitFor(() => second.lines.length > 0, "the second host's write", kHostStart);
    assert.equal(pasted(), 'the second host text');
    first.child.kill('SIGKILL');
    await first.exited;
    // The second host's text stays 65 s (a guard that gives up on it ends
    // within that time, and the test goes on at once).
    const guardEnded = () => guards.every((pid) => !clipboardKeepers().includes(pid));
    await waitFor(guardEnded, "the first host's guard to end", 65000).catch(() => {});
    // A live host's text is left to it, for its paste.
    assert.equal(pasted(), 'the second host text');
    second.child.stdin.end('restore\n');
    await waitFor(() => second.lines.some((line) => 'restored' in line), "the second host's restore", kHostStart);
    await second.exited;
    await waitFor(() => pasted() === copied, `the user's copy back (the clipboard holds ${JSON.stringify(pasted())})`);
    // The user copies anew: the guard serving the copy ends.
    assert.equal((await user.send('own both copied anew after two hosts', (line) => 'owner' in line)).owner, true);
  } finally {
    await endHosts(hosts);
    // A failed run's guard, which may have put the copy back, ends too: the next case waits for none.
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});

// A clipboard history tool that keeps every target of a copy keeps a
// host's text with its mark, and re-offers it all once that host's end
// leaves the clipboard empty. The mark alone makes no host's text: served
// by the tool, it is the host's own text (known by its digest) or some
// ended host's, neither of them a copy of the user's, and neither waited
// on as a live host's text would be. Whichever host's text the tool keeps,
// it does not stay once the host that wrote over the user's copy has been
// killed too, and the user's copy is back.
test("a host's text re-offered with its mark by a history tool keeping whole copies gives way to the user's copy", { timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const tool = startPeer(desktop.env);
  const hosts = [];
  try {
    await tool.send('history all', (line) => line.history);
    // whose text the tool keeps: the killed host's own, or a second host's (killed first)
    for (const kept of ['its own', "a second host's"]) {
      const copied = `the user copied this before a whole-copy tool kept ${kept}`;
      const hostText = `the host text a whole-copy tool keeps, ${kept}`;
      const { host, guards } = await hostOverCopy(user, copied, hostText, hosts, kept,
        () => waitFor(() => tool.lines.some((line) => line.seen === copied), `${kept}: the tool to see the user's copy`));
      await waitFor(() => tool.lines.some((line) => line.seen === hostText), `${kept}: the tool to see the host's text`);
      let reoffered = hostText;
      if (kept !== 'its own') {
        // The second host's snapshot meets the first's text and saves nothing.
        reoffered = `the second host text a whole-copy tool keeps`;
        const second = writer(reoffered);
        hosts.push(second);
        await waitFor(() => second.lines.length > 0, `${kept}: the second host's write`, kHostStart);
        assert.equal(second.lines[0].items, 0, kept);
        await waitFor(() => tool.lines.some((line) => line.seen === reoffered), `${kept}: the tool to see the second host's text`);
        second.child.kill('SIGKILL');
        await second.exited;
        await waitFor(() => tool.lines.some((line) => line.reoffered === reoffered), `${kept}: the tool's re-offer`);
      }
      host.child.kill('SIGKILL');
      await host.exited;
      await waitFor(() => tool.lines.some((line) => line.reoffered === reoffered), `${kept}: the tool's re-offer`);
      // Once the host's guard has done what it does (it ends, or serves the copy), the copy is there.
      await waitFor(() => pasted() === copied || guards.every((pid) => !clipboardKeepers().includes(pid)),
        `${kept}: the guard to put the user's copy back or end`, 180000);
      assert.equal(pasted(), copied, kept);
      // The user copies anew: the guard serving the copy ends.
      assert.equal((await user.send(`own both copied anew, ${kept}`, (line) => 'owner' in line)).owner, true, kept);
    }
  } finally {
    await endHosts(hosts);
    await tool.stop();
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});

// The user clicks another window as the host types, and the window manager
// answers the click late, asking for the focus with the click's time (as
// the protocol has it): the focus goes where the user clicked, as it would
// without the host's typing; the user's own keys are not left going to the
// window the host typed in.
test("a focus request stamped with a click made before a post still moves the focus", { skip: openFault }, async () => {
  const peer = startPeer(desktop.env);
  let moved = false;
  try {
    await app.focus('password');
    await app.focus('name');
    const element = await focusedOnBus('Name');
    await fr.setValue(element.token, '', 5000, 0);
    await waitFor(() => app.fieldText('name') === '', 'an empty field');
    // Control: a click's late answer with nothing typed between takes the focus.
    await peer.send('stamp', (line) => 'stamped' in line);
    assert.equal((await peer.send('focus-stamped', (line) => 'focusedStamped' in line)).focusedStamped, true);
    await peer.send('return-focus', (line) => line.returned);
    // The click, then a post, then the window manager's answer.
    await peer.send('stamp', (line) => 'stamped' in line);
    await typeUntilTaken(app.pid, async () => {}, 'a', () => app.fieldText('name').endsWith('a'), 'the post');
    const answer = await peer.send('focus-stamped', (line) => 'focusedStamped' in line);
    moved = answer.focusedStamped;
    assert.equal(answer.focusedStamped, true, 'the focus stays in the window the host typed in');
  } finally {
    if (moved) await peer.send('return-focus', (line) => line.returned);
    await peer.stop();
  }
});

// The user copies the very text a host wrote (the same name typed again
// elsewhere, a line from the page the host filled), in a program of the
// user's own, after the killed host's guard has put the user's older copy
// back. It is a copy the user made since, whatever its text: it stays, and
// the guard ends (control: any other text copied then stays). Only an owner
// that took the clipboard as the host's end left it (a history tool), or
// from the live host's own window (a manager keeping every copy alive), is
// weighed for the host's text. A copy of exactly the host's text made while
// the host's text is on the clipboard cannot be told from such a manager's
// and counts as the host's (stated).
test("the user's own later copy of the host's text is not taken back by the killed host's guard", { timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const hosts = [];
  try {
    const hostText = 'the host text the user copies again later';
    for (const [later, when] of [['another text the user copies later', 'after the restore'],
      [hostText, 'after the restore']]) {
      const what = `${later === hostText ? "the host's text" : 'another text'} ${when}`;
      const copied = `the user copied this before the host wrote, then ${what}`;
      const { host, guards } = await hostOverCopy(user, copied, hostText, hosts, what);
      const editor = startPeer(desktop.env);
      try {
        if (when === 'after the restore') {
          host.child.kill('SIGKILL');
          await host.exited;
          await waitFor(() => pasted() === copied, `${what}: the guard to put the user's copy back`);
        }
        // The user, in another program, copies.
        assert.equal((await editor.send(`own slow 0 ${later}`, (line) => 'owner' in line)).owner, true, what);
        if (when !== 'after the restore') {
          host.child.kill('SIGKILL');
          await host.exited;
        }
        // Whatever the guard does of it (ends, as for any copy made since, or takes the clipboard back).
        await waitFor(() => editor.lines.some((line) => line.lost) || guards.every((pid) => !clipboardKeepers().includes(pid)),
          `${what}: the guard to end or take the clipboard`, 180000);
        assert.equal(pasted(), later, `${what}: the user's latest copy`);
      } finally {
        await editor.stop();
      }
    }
  } finally {
    await endHosts(hosts);
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});

// A program keeping the host's text (with its mark, as a whole-copy
// history tool does) writes on its own window the property a host marks
// its window with (any client may write any property of its own windows)
// and re-offers that text once the host is killed: the guard takes it for
// a live host's text, and either waits on it for as long as the program
// keeps it (the offer came before the guard's take) or, having put the
// user's copy back already, ends on it as on any other owner after its
// take; either way the host's text outlives the host.
test("a killed host's text re-offered from a window forging a host's mark gives way to the user's copy", { timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const forger = startPeer(desktop.env);
  const hosts = [];
  try {
    const copied = 'the user copied this before a forged host window';
    const hostText = 'the host text a forged host window re-offers';
    const { host, guards } = await hostOverCopy(user, copied, hostText, hosts, 'forged');
    host.child.kill('SIGKILL');
    await host.exited;
    assert.equal((await forger.send(`own forged ${hostText}`, (line) => 'owner' in line)).owner, true);
    // The guard takes the clipboard back from it, or ends.
    await waitFor(() => forger.lines.some((line) => line.lost) || guards.every((pid) => !clipboardKeepers().includes(pid)),
      'the guard to take the clipboard or end', 60000);
    assert.equal(pasted(), copied);
  } finally {
    await endHosts(hosts);
    await forger.stop();
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});

// Another client sets and lets go of a passive grab of every key on the
// root window, 0.2 ms apart (a shortcut's grab set and unset without
// pause), while the host types word after word for the program in front:
// a grab set after the post's look at the passive grabs would take the
// first key of the batch, and the keyboard with it until that key is let
// go. No key typed for the program may reach that client. The grab is a
// core one, or one through XInput 2 for the core keyboard or for the
// device XTest types with: the server weighs a grab only against grabs of
// its own kind (and device).
test('a client setting a key grab without pause gets no key of the text typed for another', { timeout: 600000 }, async () => {
  for (const [device, typings] of [['', 300], ['master', 150], ['xtest', 150]]) {
    const what = device || 'core';
    const peer = startPeer(desktop.env);
    let grabbing = false;
    try {
      await app.focus('password');
      await app.focus('name');
      const element = await focusedOnBus('Name');
      await fr.setValue(element.token, '', 5000, 0);
      await waitFor(() => app.fieldText('name') === '', `${what}: an empty field`);
      await peer.send(`flip-key-grab ${device}`, (line) => line.keyGrabbing === true);
      grabbing = true;
      let posted = 0;
      for (let word = 0; word < typings; word++) if (await fr.typeUnicode(app.pid, `w${word}.`)) posted++;
      await peer.send('stop-key-grab', (line) => line.keyGrabbing === false);
      grabbing = false;
      await peer.send('ping', (line) => line.pong);
      assert.ok(posted > 0, `${what}: some posts found no grab`);
      assert.deepEqual(peer.keys(), [], `${what}: the grabbing client got ${peer.keys().length} keys (${posted} posts answered true)`);
    } finally {
      if (grabbing) await peer.send('stop-key-grab', (line) => line.keyGrabbing === false);
      await peer.stop();
    }
  }
});

// Words typed for the program while another client works against it: at
// least 300, and on past them while fewer than 20 posts found the program in
// front (a loaded machine may give that client most moments), at most
// 3,000. The posts that answered true.
async function typeWords() {
  let posted = 0;
  for (let word = 0; word < 3000 && (word < 300 || posted < 20); word++) if (await fr.typeUnicode(app.pid, `w${word}.`)) posted++;
  return posted;
}

// The name field in front and empty, whatever the tests before left: keys
// of theirs the program is still handling may reach the field after it was
// emptied, so it is emptied again whenever it changed since.
async function emptyNameField(what) {
  await app.focus('password');
  await app.focus('name');
  const element = await focusedOnBus('Name');
  let set = null;
  await waitFor(async () => {
    const now = app.fieldText('name');
    if (now === '') return true;
    if (now !== set) {
      await fr.setValue(element.token, '', 5000, 0);
      set = now;
    }
    return false;
  }, `${what}: an empty field`);
}

// Another client locks and unlocks Mod3, 0.2 ms apart (any client may
// lock any modifier), and holds, all along, a passive grab of every key with
// Mod3 on the root window. The host asks the passive grabs of each key
// with the modifiers it plans (the user's, Shift for a capital), which no
// grab conflicts with, and reads the locks twice; a lock set after its last
// look, before the server is held, would make the keys go down with Mod3,
// for the grab to take. No key typed for the program may reach that client
// (before the locks were set aside whatever the look saw: 227 keys).
test('a client locking a modifier without pause gets no key of the text typed for another', { timeout: 300000 }, async () => {
  const peer = startPeer(desktop.env);
  let flipping = false;
  try {
    await emptyNameField('Mod3 locked');
    await peer.send('grab-key any 32', (line) => 'grabbed' in line);
    await peer.send('flip-lock 32', (line) => line.lockFlipping === true);
    flipping = true;
    const posted = await typeWords();
    await peer.send('stop-lock', (line) => line.lockFlipping === false);
    flipping = false;
    await peer.send('ping', (line) => line.pong);
    assert.ok(posted > 0, 'some posts answered true');
    assert.deepEqual(peer.keys(), [], `the grabbing client got ${peer.keys().length} keys (${posted} posts answered true)`);
  } finally {
    if (flipping) await peer.send('stop-lock', (line) => line.lockFlipping === false);
    await peer.stop();
  }
});

// Another client makes (mapped) and destroys a window of its own (input
// only, unseen) inside the program's focus window, the pointer over it,
// 0.2 ms apart (any client may make a window in any other): keys for the
// focus window go to the window under the pointer inside it. The post's
// look at the focus window's tree finds none, its last look finds none
// under the pointer; made after that look, before the server is held, it
// would take the batch. No key typed for the program may reach that client
// (before the batch covered the focus window with a window of its own: 85
// keys, whole words).
test('a client mapping a window inside the focus window without pause gets no key of the text typed for another', { timeout: 300000 }, async () => {
  const peer = startPeer(desktop.env);
  let flipping = false;
  try {
    await emptyNameField('a window inside');
    await peer.send('flip-inside', (line) => line.insideFlipping === true);
    flipping = true;
    const posted = await typeWords();
    await peer.send('stop-inside', (line) => line.insideFlipping === false);
    flipping = false;
    await peer.send('ping', (line) => line.pong);
    assert.ok(posted > 0, 'some posts found no window inside');
    assert.deepEqual(peer.keys(), [], `the client inside got ${peer.keys().length} keys (${posted} posts answered true)`);
  } finally {
    if (flipping) await peer.send('stop-inside', (line) => line.insideFlipping === false);
    await peer.stop();
  }
});

// Another client unmaps the program's focused window and maps it and gives
// it the focus again, 0.2 ms apart (any client may), its own window below
// with the pointer over it. Unmapped after the post's last look, the window
// cannot be given the focus back under the server grab: the focus has
// reverted to the root, and the keys go to the window under the pointer.
// No key typed for the program may reach that client (before the batch
// set the focus to none first: 17 keys).
test('a client unmapping the focus window without pause gets no key of the text typed for another', { timeout: 300000 }, async () => {
  const peer = startPeer(desktop.env);
  let flipping = false;
  try {
    await emptyNameField('the focus window unmapped');
    await peer.send('flip-unmap', (line) => line.unmapFlipping === true);
    flipping = true;
    const posted = await typeWords();
    await peer.send('stop-unmap', (line) => line.unmapFlipping === false);
    flipping = false;
    await peer.send('ping', (line) => line.pong);
    assert.ok(posted > 0, 'some posts found the program in front');
    assert.deepEqual(peer.keys(), [], `the client below got ${peer.keys().length} keys (${posted} posts answered true)`);
  } finally {
    if (flipping) await peer.send('stop-unmap', (line) => line.unmapFlipping === false);
    await peer.stop();
  }
});

// Another client holds a passive XInput 2 grab of the keyboard on the
// program's window, set off when that window gets the focus (XIGrabFocusIn),
// and moves the focus between its own window and the program's, 0.2 ms
// apart, letting go of the grab its own moves set off. A post that finds
// the focus moved away gives it back to the program's window under the
// server grab: that move sets the grab off, and the keyboard is the other
// client's for the batch, unless our own keyboard grab still holds it as
// the focus comes back. No key typed for the program may reach it (before
// the focus came back with the keyboard held: 177 keys).
test('a client grabbing the keyboard as the focus comes back gets no key of the text typed for another', { timeout: 300000 }, async () => {
  const peer = startPeer(desktop.env);
  let flipping = false;
  try {
    await emptyNameField('a focus-in grab');
    await peer.send('window', (line) => 'window' in line);
    await peer.send('xi-grab-focus-in', (line) => 'focusInGrab' in line);
    await peer.send('flip-focus', (line) => line.flipping === true);
    flipping = true;
    const posted = await typeWords();
    await peer.send('stop-flip', (line) => line.flipping === false);
    flipping = false;
    await peer.send('ping', (line) => line.pong);
    assert.ok(posted > 0, 'some posts found the program in front');
    assert.deepEqual(peer.keys(), [], `the grabbing client got ${peer.keys().length} keys (${posted} posts answered true)`);
  } finally {
    if (flipping) await peer.send('stop-flip', (line) => line.flipping === false);
    await peer.stop();
  }
});

// A host stopped (a debugger, a job-control stop, a freezer) at a random
// moment while it types a long text: the user's keyboard stays the user's,
// another client may take it (as a menu opening does) while the host is
// stopped. A stopped host holding the keyboard leaves every key of the
// user's reaching nobody until it goes on or ends; one holding a passive
// grab of a key takes that key whenever the user presses it. Skipped: an
// open fault, lesser (the user's own stop, until the host goes on or
// ends): the last look's grabs, held until the batch so that no other
// client takes the keyboard or sets a grab of one of the keys in that
// instant, are held by a host stopped there (in 4 runs of 20 stops, 0, 1,
// 2 and 4 stops held the keyboard or a grab of "a").
test('a host stopped at any moment while it types leaves the keyboard to the user', { skip: openFault, timeout: 900000 }, async () => {
  const peer = startPeer(desktop.env);
  const text = 'Pack my box with five dozen liquor jugs, 1234. '.repeat(43).slice(0, 1980);
  const hostScript = `process.stdin.once('data', () => {
    say({ typing: true }); fr.typeUnicode(${app.pid}, ${JSON.stringify(text)}).then((ok) => say({ ok })); });`;
  let host = null;
  const held = [];
  const runs = 20;
  try {
    for (let run = 1; run <= runs; run++) {
      await emptyNameField(`run ${run}`);
      host = startHost(hostScript);
      await waitFor(() => host.lines.some((line) => line.typing) || (host.child.stdin.write('go\n') && false), `run ${run}: the host`, kHostStart);
      const point = 1 + Math.floor(Math.random() * 400);
      await waitFor(() => app.fieldText('name').length >= point || host.lines.some((line) => 'ok' in line),
        `run ${run}: ${point} characters typed`, 120000);
      host.child.kill('SIGSTOP');
      const { grab } = await peer.send('xi-grab master', (line) => 'grab' in line);
      if (grab === 0) await peer.send('ungrab', (line) => line.ungrabbed);
      else held.push(`the keyboard at ${app.fieldText('name').length}`);
      // A passive grab of the host's on a key the user then presses takes that key (and the keyboard until its release).
      const { grabbed } = await peer.send('xi-grab-key a', (line) => 'grabbed' in line);
      await peer.send('ungrab-keys', (line) => line.grabbed === 0);
      if (grabbed !== 0) held.push(`the key a at ${app.fieldText('name').length}`);
      host.child.kill('SIGCONT');
      host.child.kill('SIGKILL');
      await host.exited;
      host = null;
    }
    assert.deepEqual(held, [], `a stopped host held the keyboard or a key in ${runs} stops: ${held.join(', ')}`);
  } finally {
    if (host) {
      host.child.kill('SIGCONT');
      host.child.kill('SIGKILL');
      await host.exited;
    }
    await peer.stop();
  }
});

// A program keeping the killed host's text (with its mark, as a whole-copy
// history tool does) passes the guard's test of a live host's window
// without being a host, and re-offers that text once the guard has put the
// user's copy back. The guard asks the server who owns the window, and
// which process that client is, and which program that process runs; the
// program answers each question with a host:
//   - borrowed: it names as the owner the window of another host that is
//     alive (one the user runs beside, which wrote once and marked its
//     window): the server lets a client name any window as a selection's
//     owner, while the requests come to the client that made the request,
//     the program. The window's mark, client and program are the live host's.
//   - exec: it marks its own window with its process, takes the clipboard,
//     then that process runs the host's program while a child it forked
//     keeps the connection and serves the text: the server's process for
//     the client is the one it connected from, which now runs the host's
//     program.
// Either way the guard reads a live host's text, ends, and the killed
// host's text outlives the host, the user's copy lost.
test("a killed host's text re-offered from a window passing as a live host's gives way to the user's copy", { skip: openFault, timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const hosts = [];
  const stayed = []; // the forms after which the killed host's text stayed
  try {
    for (const form of ['borrowed', 'exec']) {
      const forger = startPeer(desktop.env);
      try {
        if (form === 'borrowed') {
          // Another host, alive for the whole case, that wrote once: its window carries the host's mark.
          const other = startHost(`
            const b = fr.pasteboardSnapshot();
            say({ written: fr.pasteboardWriteText("another live host's text") });
            process.stdin.on('data', () => say({ restored: fr.pasteboardRestore(b.token) }));
            setInterval(() => {}, 1000);`);
          hosts.push(other);
          await waitFor(() => other.lines.length > 0, `${form}: the other host's write`, kHostStart);
          assert.equal((await forger.send('remember-owner', (line) => 'remembered' in line)).remembered > 0, true, form);
          other.child.stdin.write('restore\n');
          await waitFor(() => other.lines.some((line) => 'restored' in line), `${form}: the other host's restore`, kHostStart);
          // Whatever keeps the restored copy ends once the user copies.
          await user.send(`own both before the other host's case, ${form}`, (line) => 'owner' in line);
        }
        const copied = `the user copied this before a window passing as a host's, ${form}`;
        const hostText = `the host text a window passing as a host's re-offers, ${form}`;
        const { host, guards } = await hostOverCopy(user, copied, hostText, hosts, form);
        host.child.kill('SIGKILL');
        await host.exited;
        await waitFor(() => pasted() === copied, `${form}: the guard to put the user's copy back`);
        const offer = form === 'borrowed' ? `own borrowed ${hostText}` : `own exec ${process.execPath} ${hostText}`;
        assert.equal((await forger.send(offer, (line) => 'owner' in line)).owner, true, form);
        // The guard takes the clipboard back from it, or ends.
        await waitFor(() => forger.lines.some((line) => line.lost) || guards.every((pid) => !clipboardKeepers().includes(pid)),
          `${form}: the guard to take the clipboard or end`, 60000);
        if (pasted() !== copied) stayed.push(`${form}: ${JSON.stringify(pasted())}`);
      } finally {
        await forger.stop();
        await user.send(`own both copied anew after ${form}`, (line) => 'owner' in line);
      }
    }
    assert.deepEqual(stayed, [], "the killed host's text stays after the host");
  } finally {
    await endHosts(hosts);
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});

// A clipboard manager that keeps every copy alive past its program (it
// owns the clipboard with each new owner's text as soon as it has read
// it, as managers persisting copies do) takes the host's text from the
// host's own window while the host lives. What is taken from the live
// host's own window is weighed for the host's text: once the host is
// killed, or has restored and quit, the user's copy is back.
test("the host's text kept alive by a clipboard manager persisting every copy gives way to the user's copy", { timeout: 300000 }, async () => {
  const user = startPeer(desktop.env);
  const manager = startPeer(desktop.env);
  const hosts = [];
  const stayed = []; // the ends after which the user's copy was not back
  try {
    await manager.send('history persist', (line) => line.history);
    for (const end of ['SIGKILL', 'restore']) {
      const copied = `the user copied this under a persisting manager, ${end}`;
      const hostText = `the host text a persisting manager keeps, ${end}`;
      await waitFor(() => clipboardKeepers().length === 0, `${end}: no keeper left from before`);
      assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, end);
      await waitFor(() => manager.lines.some((line) => line.persisted === copied), `${end}: the manager to keep the user's copy`);
      const host = startHost(`
        const a = fr.pasteboardSnapshot();
        say({ written: fr.pasteboardWriteText(${JSON.stringify(hostText)}), items: a.itemCount });
        const running = setInterval(() => {}, 1000);
        process.stdin.on('data', () => {
          say({ restored: fr.pasteboardRestore(a.token) });
          clearInterval(running);
        });`);
      hosts.push(host);
      await waitFor(() => host.lines.length > 0, `${end}: the host's write`, kHostStart);
      assert.equal(host.lines[0].items, 1, end);
      const guards = clipboardKeepers().filter(isGuard);
      await waitFor(() => manager.lines.some((line) => line.persisted === hostText), `${end}: the manager to keep the host's text`);
      if (end === 'SIGKILL') {
        host.child.kill('SIGKILL');
      } else {
        host.child.stdin.end('restore\n');
        await waitFor(() => host.lines.some((line) => 'restored' in line), `${end}: the host's restore`, kHostStart);
      }
      await host.exited;
      // The guard puts the user's copy back (the manager may keep it in turn), or ends.
      await waitFor(() => pasted() === copied || guards.every((pid) => !clipboardKeepers().includes(pid)),
        `${end}: the guard to put the user's copy back or end`, 60000);
      await manager.send('ping', (line) => line.pong);
      if (pasted() !== copied) stayed.push(`${end}: ${JSON.stringify(pasted())}`);
      // The user copies anew: whatever serves the old copy ends.
      await user.send(`own both copied anew, ${end}`, (line) => 'owner' in line);
      await waitFor(() => manager.lines.some((line) => line.persisted === `copied anew, ${end}`), `${end}: the manager to keep the new copy`);
    }
    assert.deepEqual(stayed, [], "the host's text stays after the host, the user's copy gone");
  } finally {
    await endHosts(hosts);
    await manager.stop();
    await user.send('own both copied anew after a failed run', (line) => 'owner' in line);
    await user.stop();
  }
});
