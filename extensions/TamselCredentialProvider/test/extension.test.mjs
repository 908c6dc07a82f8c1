// TamselCredentialProvider.appex as the system meets it: its signature and
// entitlements read back with tamsel-codesign, its credential-list requests
// run through the stand-in extension host, and its Info.plist read by
// vaultintake's availability from a signed copy of node inside an
// application that carries the extension among its plug-ins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ENTITLEMENT, makeApplication } from '../../../addons/vaultintake/test/application.mjs';

const appex = process.env.APPEX;

function host(bundle, identifiers) {
  const run = spawnSync(process.env.EXTENSION_HOST, [bundle, ...identifiers], { encoding: 'utf8', timeout: 20000 });
  return { status: run.status, out: run.stdout, err: run.stderr };
}

test('signed with the provider and sandbox entitlements, under its bundle identifier', () => {
  const shown = JSON.parse(execFileSync(process.env.TAMSEL_CODESIGN, ['display', appex], { encoding: 'utf8' }));
  assert.equal(shown.identifier, 'com.velmora.CredentialProvider');
  assert.deepEqual(JSON.parse(shown.entitlements), { [ENTITLEMENT]: true, 'com.apple.security.app-sandbox': true });
  execFileSync(process.env.TAMSEL_CODESIGN, ['verify', appex, '--strict']);
});

test('every credential-list request is cancelled with ASExtensionErrorDomain 101', () => {
  for (const identifiers of [[], ['example.com'], ['example.com', 'https://accounts.example.org/login']]) {
    assert.deepEqual(host(appex, identifiers), { status: 0, out: 'cancelled ASExtensionErrorDomain 101\n', err: '' },
      JSON.stringify(identifiers));
  }
});

test('the capability key decides availability; the extension cancels either way', () => {
  const application = makeApplication('credential-provider-');
  try {
    const plugin = path.join(application.plugins, 'TamselCredentialProvider.appex');
    fs.cpSync(appex, plugin, { recursive: true });
    application.sign(true);
    assert.equal(application.availability(), 'available');

    const info = path.join(plugin, 'Contents/Info.plist');
    const declared = fs.readFileSync(info, 'utf8');
    const withoutKey = declared.replace(/<key>Supportsvaultintake<\/key>\s*<true\/>/, '');
    assert.notEqual(withoutKey, declared);
    fs.writeFileSync(info, withoutKey);
    assert.equal(application.availability(), 'not-configured');
    assert.equal(host(plugin, ['example.com']).out, 'cancelled ASExtensionErrorDomain 101\n');
    fs.writeFileSync(info, declared.replace(/(<key>Supportsvaultintake<\/key>\s*)<true\/>/, '$1<false/>'));
    assert.equal(application.availability(), 'not-configured');
  } finally {
    application.remove();
  }
});

test('the host refuses bundles that are no credential provider extension', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'credential-provider-'));
  try {
    const other = path.join(dir, 'Other.appex');
    fs.cpSync(appex, other, { recursive: true });
    const info = path.join(other, 'Contents/Info.plist');
    const declared = fs.readFileSync(info, 'utf8');
    const cases = [
      ['another extension point', declared.replace('credential-provider-ui', 'share-services')],
      ['an executable outside the bundle', declared.replace('<string>TamselCredentialProvider</string>\n  <key>CFBundleIdentifier',
        '<string>../../../../bin/true</string>\n  <key>CFBundleIdentifier')],
      ['an unknown principal class', declared.replace(/(NSExtensionPrincipalClass<\/key>\s*<string>)\w+/, '$1Other')],
    ];
    for (const [name, text] of cases) {
      assert.notEqual(text, declared, name);
      fs.writeFileSync(info, text);
      const run = host(other, ['example.com']);
      assert.equal(run.status, 2, name);
      assert.equal(run.out, '', name);
    }
    assert.equal(host(path.join(dir, 'missing.appex'), []).status, 2);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
