// keyceremony.node and vaultintake.node from node, shown by scripts/demo: a
// passkey registered and used with the host's own client data hash (the
// system sheet pressed through platform/ui's test driver), the signature
// checked with node's crypto, and vaultintake's answer outside an
// application bundle.
//   node demo-credentials.mjs KEYCEREMONY.node VAULTINTAKE.node UI_TEST_DRIVER.node
import { createRequire } from 'node:module';
import crypto from 'node:crypto';

const require = createRequire(import.meta.url);
const [keyceremonyPath, vaultintakePath, driverPath] = process.argv.slice(2);
const keyceremony = require(keyceremonyPath);
const vaultintake = require(vaultintakePath);
const driver = require(driverPath);
const turn = () => new Promise((resolve) => setTimeout(() => setImmediate(resolve), 10));

driver.reset();
const win = driver.createWindow([100, 100, 1000, 700]);
console.log(`  backend "${keyceremony.backendName()}"`);

// Waits for the system sheet, presses it as the user would, and settles.
async function withSheet(promise, what) {
  await turn();
  const sheet = JSON.parse(driver.panels()).panels[0];
  console.log(`  ${what}: the system sheet is up (${sheet.frame[2]} × ${sheet.frame[3]} points); pressing "Continue"`);
  driver.accessibilityPress('Continue');
  return promise;
}

const hostHash = (text) => crypto.createHash('sha256').update(text).digest();
const created = await withSheet(
  keyceremony.createCredential({
    operationId: 'demo-1', rpId: 'example.com', challenge: Buffer.from('c1'), username: 'jane',
    userDisplayName: 'Jane', userId: Buffer.from('jane-id'), clientDataHash: hostHash('registration'),
    nativeWindowHandle: win.handle, preferredAuthenticatorAttachment: 'platform',
  }),
  'createCredential');
console.log(`  registered credential ${created.credentialId.toString('hex').slice(0, 16)}…, ` +
  `attachment ${created.attachment}, attestation object ${created.attestationObject.length} bytes`);

const hash = hostHash('the host\'s client data for this sign-in');
const asserted = await withSheet(
  keyceremony.getCredential({
    operationId: 'demo-2', rpId: 'example.com', challenge: Buffer.from('c2'), clientDataHash: hash,
    nativeWindowHandle: win.handle,
  }),
  'getCredential');
// The COSE key sits at the end of the attested data: x and y after their labels.
const att = created.attestationObject;
const x = att.subarray(att.lastIndexOf(Buffer.from([0x21, 0x58, 0x20])) + 3).subarray(0, 32);
const y = att.subarray(att.lastIndexOf(Buffer.from([0x22, 0x58, 0x20])) + 3).subarray(0, 32);
const key = crypto.createPublicKey({
  key: { kty: 'EC', crv: 'P-256', x: x.toString('base64url'), y: y.toString('base64url') }, format: 'jwk' });
const signed = Buffer.concat([asserted.authenticatorData, hash]);
console.log(`  assertion signed over the authenticator data and the host's hash: ` +
  `${crypto.verify('sha256', signed, key, asserted.signature) ? 'verified' : 'NOT verified'}`);

console.log(`  vaultintake.availability() outside an application bundle: "${vaultintake.availability()}"`);
