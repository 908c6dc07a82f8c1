// The download-arrival overlay as the host drives it: its topics, the end of
// each flight reported once on the real clock, old flights ended at once on
// every refresh, and nothing for flights cut short.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { FakeHost, until, turns } from '../../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const panekit = require(process.env.PANEKIT_ADDON);

// A short flight: 28 points, so it lasts 0.7 s.
const flight = (flightId, extra = {}) => ({
  flightId, from: { x: 0, y: 40 }, to: { x: 10, y: 10, width: 20, height: 20 }, ...extra,
});
const finished = (flightId) => ({ domain: 'downloads', action: 'arrivalFinished', payload: { flightId } });

function open() {
  const host = new FakeHost(panekit, '/ui/download-arrival');
  host.present();
  host.fly = (...flights) => host.state('downloads.arrival', 'l1', { flights });
  return host;
}

test('download arrival: the two topics, and one report when a listed flight lands', async () => {
  const host = open();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['downloads.arrival', 'l1']]);
  const started = Date.now();
  host.fly(flight('f1'));
  await turns();
  host.fly(flight('f1'));  // still listed while it flies
  await until(() => host.commands('arrivalFinished').length > 0, 'the end of the flight');
  assert.ok(Date.now() - started >= 650, `ended after ${Date.now() - started} ms`);
  assert.deepEqual(host.commands(), [finished('f1')]);
  host.fly(flight('f1'));  // still listed after it landed
  await turns(20);
  assert.deepEqual(host.commands(), [finished('f1')]);
  host.close();
});

test('download arrival: a flight that began 2 s ago ends at once, again on each refresh', async () => {
  const host = open();
  const old = flight('old', { startedAt: Date.now() - 2000 });
  host.fly(old);
  await turns();
  assert.deepEqual(host.commands(), [finished('old')]);
  host.fly(old, flight('f2', { startedAt: Date.now() - 2000 }));
  await turns();
  assert.deepEqual(host.commands(), [finished('old'), finished('old'), finished('f2')]);
  host.close();
});

test('download arrival: removal and dismissal cut flights short without a report', async () => {
  const host = open();
  // The longest flights (1 s): removal and dismissal must come before they
  // land, on the real clock, however slowly this machine turns.
  const long = (flightId) => flight(flightId, { to: { x: 2000, y: 10, width: 20, height: 20 } });
  host.fly(long('f1'), long('f2'));
  await turns();
  host.fly(long('f2'));
  await turns();
  host.dismiss();
  // Past the end of both flights.
  await new Promise((resolve) => setTimeout(resolve, 1200));
  await turns();
  assert.deepEqual(host.commands(), []);
  host.close();
});
