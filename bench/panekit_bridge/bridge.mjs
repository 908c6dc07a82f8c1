// Bridge throughput as the host sees it: inbound state messages through
// `receive` with 1 KB and 100 KB bodies, and outbound messages delivered to
// the callback while `setPresented` runs.
//
//   node bridge.mjs path/to/panekit.node [seconds per case]
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const panekit = require(process.argv[2] ?? process.env.PANEKIT_ADDON);
const seconds = Number(process.argv[3] ?? 1);
const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });

// A state body of about `size` bytes; two variants, so every message is a change.
function body(size, variant) {
  const filler = 'x'.repeat(Math.max(0, size - 60));
  return JSON.stringify({ resolvedTheme: variant ? 'dark' : 'light', filler });
}

function measure(name, unit, step) {
  const end = performance.now() + seconds * 1000;
  let count = 0;
  const start = performance.now();
  while (performance.now() < end) count += step(count);
  const elapsed = (performance.now() - start) / 1000;
  console.log(`${name}: ${Math.round(count / elapsed).toLocaleString('en')} ${unit}/s`);
}

for (const [label, size] of [['receive 1 KB', 1024], ['receive 100 KB', 100 * 1024]]) {
  const surface = panekit.create('/ui/hung-page', scope, () => {});
  surface.setPresented(true);
  const header = '{"kind":"state","topic":"ui.theme","key":"w1"}';
  const bodies = [body(size, false), body(size, true)];
  measure(label, 'messages', (i) => {
    surface.receive(header, bodies[i & 1]);
    return 1;
  });
  surface.close();
}

{
  let delivered = 0;
  const surface = panekit.create('/ui/hung-page', scope, () => { delivered += 1; });
  measure('outbound (setPresented)', 'messages', () => {
    const before = delivered;
    surface.setPresented(true);
    surface.setPresented(false);
    return delivered - before;
  });
  surface.close();
}
