// A host for the tests that need one with its own signature: run by a copy of
// node signed by the test, it loads the addon, connects each client given
// through a shell and prints what the addon answers as one JSON line.
//
//   signed-node host.mjs ADDON CLIENT...
//
// A CLIENT starting with "[" is a JSON list: the program and its arguments.
import { createRequire } from 'node:module';
import { tempDir, startServer, connectThroughShell } from './fixture.mjs';

const require = createRequire(import.meta.url);
const [addonPath, ...clients] = process.argv.slice(2);
const originprobe = require(addonPath);
const server = await startServer(tempDir());
const peers = [];
for (const client of clients) {
  const chain = await connectThroughShell(server, client.startsWith('[') ? JSON.parse(client) : client);
  peers.push(await originprobe.socketPeer(chain.fd));
  await chain.end();
}
await server.close();
console.log(JSON.stringify({ appTeamId: originprobe.appTeamId(), peers }));
