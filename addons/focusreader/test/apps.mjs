// What the focusreader suites share: applications that are copies of sleep
// inside fixture bundles, so that the kernel names an executable inside the
// bundle, ended with the suite; and a focused text field's description for
// the desktop's driver.
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

let root = null;
const children = [];

// `info`, when given, is the Info.plist's bytes as they are.
export function startApp(name, identifier, info) {
  if (!root) {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'focusreader-'));
    after(() => {
      for (const child of children) child.kill('SIGKILL');
      fs.rmSync(root, { recursive: true, force: true });
    });
  }
  const bundle = path.join(root, `${name}.app`);
  fs.mkdirSync(path.join(bundle, 'Contents/MacOS'), { recursive: true });
  const entries = (identifier ? `<key>CFBundleIdentifier</key><string>${identifier}</string>` : '') +
    `<key>CFBundleName</key><string>${name}</string>`;
  fs.writeFileSync(path.join(bundle, 'Contents/Info.plist'),
    info ?? `<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>${entries}</dict></plist>`);
  const executable = path.join(bundle, 'Contents/MacOS/fixture');
  fs.copyFileSync('/bin/sleep', executable);
  fs.chmodSync(executable, 0o755);
  // Ended by the suite; meanwhile it outlives the suite's own limit, which a
  // loaded machine's run may come near (a minute was once too short).
  const child = spawn(executable, ['3600'], { stdio: 'ignore' });
  children.push(child);
  return child.pid;
}

export function field(overrides = {}) {
  return { role: 'AXTextField', title: 'Name', identifier: 'name-field', value: '0123456789',
    selectedText: '34', selection: [3, 2], ...overrides };
}
