// Helpers that several node suites share: reading a child's output a line at
// a time, waiting for an event, and signing a test program for a team under
// the build's test anchor.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Calls onLine with each complete line the stream gives; a last line without
// its newline is held until one arrives.
export function onLines(stream, onLine) {
  let partial = '';
  stream.on('data', (chunk) => {
    partial += chunk;
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const line of lines) onLine(line);
  });
}

// Polls predicate (which may be async) until it gives a truthy value, and
// resolves with it. The limit only ends a test that would otherwise hang, so
// it is generous enough for a machine under load; a throw ends the wait.
export async function waitFor(predicate, what, timeoutMs = 30000) {
  const start = Date.now();
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Signs file for team with a leaf issued under the test anchor through an
// intermediate, as a developer's certificate chain is; the chain is made once
// per team in dir.
export function signForTeam(dir, file, identifier, team) {
  const codesign = process.env.TAMSEL_CODESIGN;
  const intermediate = path.join(dir, `intermediate-${team}.json`);
  const leaf = path.join(dir, `leaf-${team}.json`);
  if (!fs.existsSync(leaf)) {
    execFileSync(codesign, ['issue', process.env.TEST_ANCHOR_IDENTITY, intermediate, '--subject', 'Intermediate']);
    execFileSync(codesign, ['issue', intermediate, leaf, '--subject', `Developer ID Application: Jane Doe (${team})`,
      '--ou', team]);
  }
  execFileSync(codesign, ['sign', file, '--identifier', identifier, '--identity', leaf]);
}
