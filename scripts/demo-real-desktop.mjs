// focusreader on a real desktop, shown by scripts/demo-real-desktop: a
// private Xvfb and accessibility bus with a GTK program in front; the host
// reads the program's focused field over AT-SPI, fills it, pastes the X11
// clipboard into it through XTest (keeping the user's clipboard), and finds
// the password field secure.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from '../common/testing/node/support.mjs';
import { startRealDesktop } from '../addons/focusreader/test/real_desktop.mjs';

const require = createRequire(import.meta.url);
const [focusPath] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-real-desktop-'));
const desktop = await startRealDesktop(dir);
try {
  Object.assign(process.env, desktop.env);
  const fr = require(focusPath);
  const { app } = desktop;
  const front = await fr.frontmostApp();
  console.log('frontmostApp():', front);
  // The program has the field focused before the accessibility bus says so:
  // ask until the desktop reports it. The limits only end a hang, as the
  // tests give them.
  const focused = (title) => waitFor(async () => {
    const element = await fr.readFocusedElement(front.pid, 5000, 0);
    return element?.title === title && element;
  }, `the focus on ${title}`);
  const field = await focused('Name');
  console.log('readFocusedElement():', { role: field.role, title: field.title, placeholder: field.placeholder,
    value: field.value, token: field.token });
  console.log('setValue("Ada "):', (await fr.setValue(field.token, 'Ada ', 5000, 0)).after.value);

  const saved = fr.pasteboardSnapshot();
  fr.pasteboardWriteText('Lovelace');
  console.log('postPaste() through XTest:', await fr.postPaste(front.pid, false));
  await waitFor(() => app.fieldText('name') === 'Ada Lovelace', 'the paste');
  console.log('the GTK program now holds:', JSON.stringify(app.fieldText('name')));
  console.log('pasteboardRestore():', fr.pasteboardRestore(saved.token));

  await app.focus('password');
  const secret = await focused('Password');
  console.log('the password field:', { subrole: secret.subrole, hasValue: secret.hasValue,
    numberOfCharacters: secret.numberOfCharacters }, 'isSecureInputEnabled():', fr.isSecureInputEnabled());
} finally {
  await desktop.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
