// TamselCredentialProvider.appex as the system meets it: its signature and
// entitlements read back with tamsel-codesign, its credential-list requests
// run through the stand-in extension host, and its Info.plist read by
// vaultintake's availability from a signed copy of node inside an
// application that carries the extension among its plug-ins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ENTITLEMENT, makeApplication } from '../../../addons/vaultintake/test/application.mjs';
import { waitFor } from '../../../common/testing/node/support.mjs';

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

// Runs the host under python's rusage, which sees the largest resident size
// of the processes it waited for: the host's own, here.
function hostMeasured(bundle) {
  const script = 'import resource, subprocess, sys\n' +
    'r = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n' +
    'print(r.returncode); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.stdout.write(r.stdout)\n' +
    'sys.stderr.write(r.stderr)\n';
  // python is not ours: the sanitizer runtime node's tests preload stays out of it.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const run = spawnSync('/usr/bin/python3', ['-c', script, process.env.EXTENSION_HOST, bundle, 'example.com'],
    { encoding: 'utf8', timeout: 300000, env });
  const [status, kilobytes, ...out] = run.stdout.split('\n');
  return { status: Number(status), kilobytes: Number(kilobytes), out: out.join('\n'), err: run.stderr };
}

test('an extension that keeps its output open or writes without end is ended with a clear error', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'credential-provider-'));
  try {
    const cases = [
      // Half an answer, and its output held open for ten minutes.
      ['output kept open', 'read request; echo half an answer; exec sleep 600',
        'tamsel-extension-host: the extension did not answer within 30 seconds\n'],
      ['a gigabyte written', 'exec head -c 1073741824 /dev/zero',
        'tamsel-extension-host: the extension wrote more than 1 MiB\n'],
    ];
    for (const [name, body, error] of cases) {
      const bundle = path.join(dir, `${name.replaceAll(' ', '-')}.appex`);
      fs.cpSync(appex, bundle, { recursive: true });
      const executable = path.join(bundle, 'Contents/MacOS/TamselCredentialProvider');
      fs.rmSync(executable);
      // The script writes its pid first, so the test can look for what it left.
      fs.writeFileSync(executable, `#!/bin/sh\necho $$ > "${bundle}/pid"\n${body}\n`, { mode: 0o755 });
      const run = hostMeasured(bundle);
      assert.equal(run.status, 2, name);
      assert.equal(run.out, '', name);
      assert.equal(run.err, error, name);
      // Far below the gigabyte: only what the host keeps of the answer, 1 MiB at most.
      assert.ok(run.kilobytes < 256 * 1024, `${name}: ${run.kilobytes} KiB`);
      // Nothing of the extension's group is left running.
      const group = Number(fs.readFileSync(path.join(bundle, 'pid'), 'utf8'));
      const running = () => fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
        try {
          const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
          const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          return fields[0] !== 'Z' && Number(fields[2]) === group;
        } catch {
          return false;
        }
      });
      // The signal is sent before the host exits; its delivery is the kernel's.
      await waitFor(() => running().length === 0, `${name}: the extension's group ended`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A copy of the extension whose executable is a script, `body` given the
// bundle's path.
function scriptedExtension(dir, name, body) {
  const bundle = path.join(dir, `${name.replaceAll(' ', '-')}.appex`);
  fs.cpSync(appex, bundle, { recursive: true });
  const executable = path.join(bundle, 'Contents/MacOS/TamselCredentialProvider');
  fs.rmSync(executable);
  fs.writeFileSync(executable, `#!/bin/sh\n${body(bundle)}\n`, { mode: 0o755 });
  return bundle;
}

// The host run to its end; the limit only ends a hang.
function hostRun(bundle) {
  return new Promise((resolve) => {
    const child = spawn(process.env.EXTENSION_HOST, [bundle, 'example.com'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    const hang = setTimeout(() => child.kill('SIGKILL'), 300000);
    child.on('close', (status, signal) => {
      clearTimeout(hang);
      resolve({ status: status ?? signal, out, err });
    });
  });
}

// Whether the process is gone (or a zombie nobody has reaped yet).
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

test('an answer that arrived is the answer; nothing the extension started outlives the call', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'credential-provider-'));
  const answer = 'cancelled ASExtensionErrorDomain 101\n';
  try {
    // Each script leaves processes behind; those it names in "left" (pids,
    // one a line or several on one) must be gone once the host has ended.
    const cases = [
      // Answers, ends its output and stays: ended at the deadline, its answer printed.
      ['closes its output and stays', (bundle) => 'read request; echo cancelled ASExtensionErrorDomain 101\n' +
        `echo $$ > "${bundle}/left"; exec >&-; exec sleep 600`],
      // Answers and exits; a child that left its group and session holds the
      // output, with a child of its own.
      ['a setsid child holds its output', (bundle) => 'read request\n' +
        `setsid sh -c 'sleep 600 & echo $$ $! > "$0/left.tmp"; mv "$0/left.tmp" "$0/left"; wait' "${bundle}" &\n` +
        `until [ -e "${bundle}/left" ]; do sleep 0.01; done\necho cancelled ASExtensionErrorDomain 101`],
      // Answers and exits; a child in its group holds the output.
      ['a child in its group holds its output', (bundle) => 'read request\n' +
        `sleep 600 & echo $! > "${bundle}/left"\necho cancelled ASExtensionErrorDomain 101`],
    ];
    const runs = await Promise.all(cases.map(async ([name, body]) => {
      const bundle = scriptedExtension(dir, name, body);
      return { name, bundle, run: await hostRun(bundle) };
    }));
    for (const { name, bundle, run } of runs) {
      assert.deepEqual(run, { status: 0, out: answer, err: '' }, name);
      const left = fs.readFileSync(path.join(bundle, 'left'), 'utf8').trim().split(/\s+/).map(Number);
      assert.ok(left.length > 0 && left.every((pid) => pid > 1), name);
      for (const pid of left) await waitFor(() => gone(pid), `${name}: pid ${pid} ended`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
