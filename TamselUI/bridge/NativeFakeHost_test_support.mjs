// A fake host for the node suites: it creates a surface by route, keeps every
// message the surface sends, parsed and grouped by kind, and answers queries
// (by domain and action) and image fetches (by URL) from its tables on a
// later turn, as the real host's main process does.
import zlib from 'node:zlib';

// A PNG of one colour, for answering image fetches.
export function pngOf(width, height, [r, g, b, a] = [90, 90, 90, 255]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8-bit RGBA, no interlace
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b, a]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0)),
  ]);
}

export class FakeHost {
  // queries: {"domain.action": answer value}; images: {url: Buffer}.
  constructor(panekit, route, { scope = { windowId: 'w1', layerId: 'l1', profileId: 'p1' }, queries = {}, images = {} } = {}) {
    this.messages = [];
    this.byKind = {};
    this.queries = queries;
    this.images = images;
    this.surface = panekit.create(route, JSON.stringify(scope), (text) => this.#take(JSON.parse(text)));
  }

  #take(message) {
    this.messages.push(message);
    (this.byKind[message.kind] ??= []).push(message);
    if (message.kind === 'query') {
      const name = `${message.query.domain}.${message.query.action}`;
      setImmediate(() => {
        if (name in this.queries) this.receive({ kind: 'query', id: message.id }, this.queries[name]);
        else this.receive({ kind: 'query', id: message.id, error: `no answer for ${name}` });
      });
    } else if (message.kind === 'image' && message.url !== undefined) {
      setImmediate(() => {
        const bytes = this.images[message.url];
        if (bytes) this.surface.receive(JSON.stringify({ kind: 'image', id: message.id }), bytes);
        else this.surface.receive(JSON.stringify({ kind: 'image', id: message.id }));
      });
    }
  }

  // An inbound message; a body that is not a Buffer is sent as JSON.
  receive(header, body) {
    if (body === undefined) return this.surface.receive(JSON.stringify(header));
    return this.surface.receive(JSON.stringify(header), Buffer.isBuffer(body) ? body : JSON.stringify(body));
  }

  state(topic, key, body) { this.receive({ kind: 'state', topic, key }, body); }
  present() { this.surface.setPresented(true); }
  dismiss() { this.surface.setPresented(false); }
  close() { this.surface.close(); }

  // The messages of one kind so far.
  of(kind) { return this.byKind[kind] ?? []; }
  // The commands sent so far, as {domain, action, payload}; only `action`'s when given.
  commands(action) {
    return this.of('command').map((m) => m.command).filter((c) => action === undefined || c.action === action);
  }
  // The state subscriptions sent so far, as [topic, key].
  subscriptions() {
    return this.of('state').filter((m) => m.action === 'subscribe').map((m) => [m.topic, m.key]);
  }
  // Fetched image URLs, in order.
  fetched() { return this.of('image').filter((m) => m.url !== undefined).map((m) => m.url); }
}

// Waits for a condition over later turns of the event loop.
export async function until(check, what) {
  const deadline = Date.now() + 5000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// A few turns of the event loop, for what must not happen.
export function turns(n = 5) {
  return new Promise((resolve) => {
    const step = (left) => (left === 0 ? resolve() : setTimeout(() => step(left - 1), 1));
    step(n);
  });
}
