// scripts/check-includes on a throwaway repository: a copy of the script over
// a small tree shaped like ours (TamselUI's floors, the proxy's face and
// src/, a component without a face), the include lines under test written
// into files added to it and taken out after each run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const script = path.join(import.meta.dirname, 'check-includes');
// git and bash are plain programs: the sanitizer runtime node is preloaded with stays out of them.
const env = { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' };
delete env.LD_PRELOAD;

const headers = [
  'TamselUI/bridge/NativeValue.hpp',
  'TamselUI/kit/NativeSurface.hpp',
  'TamselUI/surfaces/tooltip/NativeTooltipState.hpp',
  'TamselUI/surfaces/downloads-widget/DownloadsState.hpp',
  'TamselUI/panekit/NativeRoutes.hpp',
  'TamselUI/demo/snapshot.hpp',
  'quillet-network-proxy/include/proxy.hpp',
  'quillet-network-proxy/src/core/runtime.hpp',
  'chat-indexer/src/index.hpp',
  'common/json/reader.hpp',
];

let repo;
const run = (command, ...args) => {
  const result = spawnSync(command, args, { cwd: repo, env, encoding: 'utf8', timeout: 60000 });
  assert.equal(result.error, undefined);
  return result;
};
const git = (...args) => assert.equal(run('git', ...args).status, 0);

before(() => {
  repo = fs.mkdtempSync(path.join(os.tmpdir(), 'check-includes-'));
  git('init', '-q');
  fs.mkdirSync(path.join(repo, 'scripts'));
  fs.copyFileSync(script, path.join(repo, 'scripts/check-includes'));
  fs.chmodSync(path.join(repo, 'scripts/check-includes'), 0o755);
  for (const header of headers) {
    fs.mkdirSync(path.join(repo, path.dirname(header)), { recursive: true });
    fs.writeFileSync(path.join(repo, header), '#pragma once\n');
  }
  git('add', '-A');
});

after(() => fs.rmSync(repo, { recursive: true, force: true }));

// Writes each file with its lines after a first comment line, runs the script
// from another folder, and takes the files out again.
function checkFiles(files) {
  for (const [file, lines] of Object.entries(files)) {
    const full = path.join(repo, file);
    assert.ok(!fs.existsSync(full), `${file} is not one of the fixture's headers`);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, ['// a fixture', ...lines, ''].join('\n'));
  }
  git('add', ...Object.keys(files));
  try {
    const result = spawnSync(path.join(repo, 'scripts/check-includes'), [], { cwd: os.tmpdir(), env, encoding: 'utf8',
      timeout: 60000 });
    assert.equal(result.error, undefined);
    return result;
  } finally {
    git('rm', '-q', '-f', ...Object.keys(files));
  }
}

const refused = [
  // A surface never includes another surface, its tests neither.
  ['TamselUI/surfaces/tooltip/NativeTooltipState.cpp', 'TamselUI/surfaces/downloads-widget/DownloadsState.hpp',
    'a surface never includes another surface'],
  ['TamselUI/surfaces/tooltip/NativeTooltipState_test.cpp', 'TamselUI/surfaces/downloads-widget/DownloadsState.hpp',
    'a surface never includes another surface'],
  // Bridge and kit include nothing above them; nor do the surfaces.
  ['TamselUI/bridge/NativeBridge.cpp', 'TamselUI/kit/NativeSurface.hpp',
    'a floor includes nothing above it: bridge stands under kit'],
  ['TamselUI/bridge/NativeBridge_test.cpp', 'TamselUI/surfaces/tooltip/NativeTooltipState.hpp',
    'a floor includes nothing above it: bridge stands under surfaces'],
  ['TamselUI/kit/NativeSurface.cpp', 'TamselUI/surfaces/tooltip/NativeTooltipState.hpp',
    'a floor includes nothing above it: kit stands under surfaces'],
  ['TamselUI/kit/NativeSurface.cpp', 'TamselUI/panekit/NativeRoutes.hpp',
    'a floor includes nothing above it: kit stands under panekit'],
  ['TamselUI/kit/NativeSurface.cpp', 'TamselUI/demo/snapshot.hpp',
    'a floor includes nothing above it: kit stands under demo'],
  ['TamselUI/surfaces/tooltip/NativeTooltipState.cpp', 'TamselUI/panekit/NativeRoutes.hpp',
    'a floor includes nothing above it: surfaces stands under panekit'],
  // Only the proxy includes its own src/: tests and benchmarks outside it neither.
  ['tamsel-helper/src/egress_proxy.cpp', 'quillet-network-proxy/src/core/runtime.hpp',
    'nothing outside quillet-network-proxy includes its src/'],
  ['tamsel-helper/src/egress_proxy_test.cpp', 'quillet-network-proxy/src/core/runtime.hpp',
    'nothing outside quillet-network-proxy includes its src/'],
  ['bench/network-proxy/bench_proxy.cpp', 'quillet-network-proxy/src/core/runtime.hpp',
    'nothing outside quillet-network-proxy includes its src/'],
  ['quillet-network-proxy-extra/main.cpp', 'quillet-network-proxy/src/core/runtime.hpp',
    'nothing outside quillet-network-proxy includes its src/'],
];

// One run over every refused include at once (several in one file, too), each
// then looked for, with its line, in what the script says.
let refusal;
const expected = [];
before(() => {
  const files = {};
  for (const [file, target, rule] of refused) {
    const lines = (files[file] ??= []);
    lines.push(`#include "${target}"`);
    expected.push(`  ${file}:${lines.length + 1}: ${rule} ("${target}")`);
  }
  refusal = checkFiles(files);
});

for (const [index, [file, target, rule]] of refused.entries()) {
  test(`${file} including "${target}" is refused: ${rule}`, () => {
    assert.equal(refusal.status, 1, refusal.stderr);
    assert.ok(refusal.stderr.split('\n').includes(expected[index]), refusal.stderr);
  });
}

test('the refusals name those lines and nothing else', () => {
  const lines = refusal.stderr.split('\n');
  assert.equal(lines[0], 'check-includes: include lines to mend:');
  assert.deepEqual(lines.slice(1, -1).sort(), [...expected].sort());
});

test('a way round the rules is refused too: a path through ".." or angle brackets', () => {
  const around = 'TamselUI/surfaces/tooltip/../downloads-widget/DownloadsState.hpp';
  const inside = 'quillet-network-proxy/src/core/runtime.hpp';
  const result = checkFiles({
    'TamselUI/surfaces/tooltip/NativeTooltipState.cpp': [`#include "${around}"`],
    'tamsel-helper/src/egress_proxy.cpp': [`#include <${inside}>`],
  });
  assert.equal(result.status, 1);
  assert.equal(result.stderr, ['check-includes: include lines to mend:',
    `  TamselUI/surfaces/tooltip/NativeTooltipState.cpp:2: "${around}" does not name its folder from the repository `
      + 'root',
    `  tamsel-helper/src/egress_proxy.cpp:2: <${inside}> is a file of the tree: include it in quotes`, ''].join('\n'));
});

const allowed = [
  // A floor includes its own and those below it.
  ['TamselUI/surfaces/tooltip/NativeTooltipState.cpp', 'TamselUI/surfaces/tooltip/NativeTooltipState.hpp'],
  ['TamselUI/surfaces/tooltip/NativeTooltipState.cpp', 'TamselUI/kit/NativeSurface.hpp'],
  ['TamselUI/surfaces/downloads-widget/DownloadsState_test.cpp', 'TamselUI/bridge/NativeValue.hpp'],
  ['TamselUI/kit/NativeSurface.cpp', 'TamselUI/bridge/NativeValue.hpp'],
  ['TamselUI/kit/NativeSurface.cpp', 'TamselUI/kit/NativeSurface.hpp'],
  ['TamselUI/bridge/NativeBridge.cpp', 'TamselUI/bridge/NativeValue.hpp'],
  // The registry reaches every surface; the demo stands over every floor.
  ['TamselUI/panekit/NativeRouteRegistry.cpp', 'TamselUI/surfaces/tooltip/NativeTooltipState.hpp'],
  ['TamselUI/panekit/NativeRouteRegistry.cpp', 'TamselUI/surfaces/downloads-widget/DownloadsState.hpp'],
  ['TamselUI/demo/panekit_snapshot.cpp', 'TamselUI/kit/NativeSurface.hpp'],
  ['TamselUI/demo/panekit_snapshot.cpp', 'TamselUI/panekit/NativeRoutes.hpp'],
  ['TamselUI/surfaces/tooltip/NativeTooltipState.cpp', 'common/json/reader.hpp'],
  // The proxy's own floors and its test fixtures include its src/; the others its face.
  ['quillet-network-proxy/src/frontends/proxy.cpp', 'quillet-network-proxy/src/core/runtime.hpp'],
  ['quillet-network-proxy/testing/interception.hpp', 'quillet-network-proxy/src/core/runtime.hpp'],
  ['quillet-network-proxy/include/config.hpp', 'quillet-network-proxy/src/core/runtime.hpp'],
  ['tamsel-helper/src/egress_proxy.cpp', 'quillet-network-proxy/include/proxy.hpp'],
  ['bench/network-proxy/bench_proxy.cpp', 'quillet-network-proxy/include/proxy.hpp'],
  // A component without a face has no such rule.
  ['bench/chat-indexer/bench_index.cpp', 'chat-indexer/src/index.hpp'],
];

test('includes the floors and the faces allow pass', () => {
  const files = {};
  for (const [file, target] of allowed) (files[file] ??= []).push(`#include "${target}"`);
  files['tamsel-helper/src/egress_proxy.cpp'].push('#include <string>');
  const result = checkFiles(files);
  assert.deepEqual({ status: result.status, stderr: result.stderr }, { status: 0, stderr: '' });
});
