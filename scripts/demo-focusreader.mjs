// The host pasting into another application, as focusreader lets it: find
// the application in front, read its focused field, save the user's
// clipboard, paste, put the clipboard back; then a haptic tick from buzzkit.
// The application is a real process inside a bundle; its field, the keys
// and the haptics belong to the fake desktop that the test driver sets up.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const [focusPath, buzzPath, driverPath] = process.argv.slice(2);
const fr = require(focusPath);
const buzzkit = require(buzzPath);
const desktop = require(driverPath);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-focusreader-'));
const bundle = path.join(dir, 'Notes.app');
fs.mkdirSync(path.join(bundle, 'Contents/MacOS'), { recursive: true });
fs.writeFileSync(path.join(bundle, 'Contents/Info.plist'), '<?xml version="1.0"?><plist version="1.0"><dict>' +
  '<key>CFBundleIdentifier</key><string>com.example.notes</string><key>CFBundleName</key><string>Notes</string></dict></plist>');
fs.copyFileSync('/bin/sleep', path.join(bundle, 'Contents/MacOS/notes'));
fs.chmodSync(path.join(bundle, 'Contents/MacOS/notes'), 0o755);
const app = spawn(path.join(bundle, 'Contents/MacOS/notes'), ['30'], { stdio: 'ignore' });

desktop.setFrontmost(app.pid);
desktop.focusField(app.pid, 'body', { role: 'AXTextArea', title: 'Note', value: 'Meeting at ', selection: [11, 0] });
desktop.writePasteboardItems([{ 'public.utf8-plain-text': 'what the user copied' }]);

const front = await fr.frontmostApp();
console.log('frontmostApp()      ', JSON.stringify(front));
const element = await fr.readFocusedElement(front.pid, 500, 100);
console.log('readFocusedElement()', JSON.stringify({ role: element.role, title: element.title, value: element.value, token: element.token }));
const saved = fr.pasteboardSnapshot();
console.log('pasteboardSnapshot()', JSON.stringify(saved));
fr.pasteboardWriteText('10:30');
console.log('postPaste()         ', await fr.postPaste(front.pid, false));
console.log('  keys posted:      ', desktop.postedEvents().map((e) => `${e.down ? 'down' : 'up'} ${e.keyCode}${e.flags ? ' ⌘' : ''}`).join(', '));
console.log('pasteboardRestore() ', fr.pasteboardRestore(saved.token), '→ the clipboard holds again:',
  JSON.stringify(desktop.pasteboardItems()[0]['public.utf8-plain-text'].toString()));
const write = await fr.setSelectedText(element.token, '10:30', 500, 100);
console.log('setSelectedText()   ', JSON.stringify({ ok: write.ok, value: write.after.value }));
fr.releaseElement(element.token);

buzzkit.performHapticFeedback('levelChange');
await new Promise((resolve) => setImmediate(resolve));
console.log('performHapticFeedback("levelChange") played pattern', desktop.performedHaptics().join(', '));
app.kill('SIGKILL');
fs.rmSync(dir, { recursive: true, force: true });
