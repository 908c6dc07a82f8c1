// panekit.node driven as the host drives it, for scripts/demo-panekit: a
// surface for one route, the subscribe/ready handshake between host and
// surface, and a PNG of the surface's view.
//
//   node demo-panekit.mjs PANEKIT_NODE SNAPSHOT_NODE PNG_PATH
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [panekitPath, snapshotPath, pngPath] = process.argv.slice(2);

const panekit = require(panekitPath);
const route = '/ui/hung-page';
const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });

console.log('\n== node loads panekit.node and creates a surface for a route');
console.log(`exports ${JSON.stringify(Object.keys(panekit))} (create is not enumerable), revision ${panekit.revision.slice(0, 16)}…`);
const received = [];
console.log(`$ panekit.create('${route}', '${scope}', callback)`);
const surface = panekit.create(route, scope, (text) => {
  received.push(JSON.parse(text));
  console.log(`< ${text}`);
});
console.log(`handle: ${surface.handle.length}-byte Buffer, the address 0x${surface.handle.readBigUInt64LE(0).toString(16)} of its view`);

console.log('\n== the handshake: presented, the surface subscribes to the theme; once the host has');
console.log('   answered, it says ready (on a later turn), counting the answers it read');
console.log('> setPresented(true)');
surface.setPresented(true);
const answer = ['{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"dark"}'];
console.log(`> receive('{"kind":"presentation","presentation":1}')`);
surface.receive('{"kind":"presentation","presentation":1}');
console.log(`> receive('${answer[0]}', '${answer[1]}')`);
surface.receive(...answer);
const deadline = Date.now() + 5000;
while (!received.some((m) => m.kind === 'ready') && Date.now() < deadline) {
  await new Promise((resolve) => setTimeout(resolve, 1));
}
if (!received.some((m) => m.kind === 'ready')) console.log('(no ready within 5 s)');

const { snapshot } = require(snapshotPath);
console.log('\n== a PNG of the surface\'s view, sized 360×120 as the host would when embedding it');
console.log('   (written by a demo-only addon that renders with panekit\'s own toolkit)');
const shot = snapshot(surface.handle, pngPath, 360, 120);
console.log(`${shot.view}, appearance ${shot.appearance}, ${shot.width}×${shot.height}: ${pngPath}`);
console.log('The page-not-responding prompt: its panel with the message and the "Wait" and "Reload page"');
console.log('buttons, in the dark look the surface took from "ui.theme", over the kit\'s background colour.');

console.log('\n> setPresented(false); close()');
surface.setPresented(false);
surface.close();
