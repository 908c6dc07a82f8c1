// The demo's gallery runs: every route draws in both appearances, 36 PNGs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { samples, writeGallery } from './gallery.mjs';

const require = createRequire(import.meta.url);
const panekit = require(process.env.PANEKIT_ADDON);
const { snapshot } = require(process.env.PANEKIT_SNAPSHOT);

test('the gallery writes one PNG per route and appearance', async () => {
  const routes = Object.keys(samples);
  assert.equal(routes.length, 18);
  for (const route of routes) panekit.create(route, '{"windowId":"w1","layerId":"l1","profileId":"p1"}', () => {}).close();

  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'panekit-gallery-'));
  try {
    const written = await writeGallery(panekit, snapshot, folder);
    assert.equal(written.length, 36);
    assert.deepEqual(fs.readdirSync(folder).sort(), written.map((file) => path.basename(file)).sort());
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    for (const file of written) {
      const bytes = fs.readFileSync(file);
      assert.ok(bytes.subarray(0, 8).equals(signature), file);
      // The header's width and height.
      assert.ok(bytes.readUInt32BE(16) > 0 && bytes.readUInt32BE(20) > 0, file);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
