// A Worker of test/host.mjs: loads one addon and calls every export a Worker
// may, over and over, until it is terminated; or, asked to end by itself,
// calls them once and exits.
import { parentPort, workerData } from 'node:worker_threads';
import { callAll, load } from './calls.mjs';

const { name, context, endsItself } = workerData;
const addon = load(name);
parentPort.postMessage('loaded');
(function spin() {
  callAll(name, addon, context);
  if (endsItself) process.exit(0);
  setImmediate(spin);
})();
