// Helpers that several node suites share: reading a child's output a line at
// a time, and signing a test program for a team under the build's test anchor.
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
