// A Tamsel.app of the tests' own around a copy of node, signed ad hoc with
// the credential provider entitlement set to a chosen value (or unsigned),
// from which vaultintake's availability is asked: the main bundle and the
// process's own signature are then the ones the test made.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const ENTITLEMENT = 'com.apple.developer.authentication-services.autofill-credential-provider';

export function makeApplication(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const app = path.join(dir, 'Tamsel.app');
  const node = path.join(app, 'Contents/MacOS/Tamsel');
  fs.mkdirSync(path.dirname(node), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents/Info.plist'),
    '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.velmora.tamsel</string></dict></plist>');
  return {
    dir,
    plugins: path.join(app, 'Contents/PlugIns'),
    // A fresh copy of node, signed with the entitlement's value unless it is undefined.
    sign(value) {
      // Copied beside it and renamed over it: the last run of the old copy may
      // not have let go of its image yet, and writing into an executable that
      // is still mapped fails with ETXTBSY.
      fs.copyFileSync(process.execPath, `${node}.new`);
      fs.chmodSync(`${node}.new`, 0o755);
      fs.renameSync(`${node}.new`, node);
      if (value === undefined) return;
      const entitlements = path.join(dir, 'entitlements.json');
      fs.writeFileSync(entitlements, JSON.stringify({ [ENTITLEMENT]: value }));
      execFileSync(process.env.TAMSEL_CODESIGN,
        ['sign', node, '--identifier', 'com.velmora.tamsel', '--adhoc', '--entitlements', entitlements]);
    },
    availability(executable = node) {
      const addon = JSON.stringify(process.env.VAULTINTAKE_ADDON);
      return execFileSync(executable, ['-e', `process.stdout.write(require(${addon}).availability())`],
        { encoding: 'utf8' });
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
