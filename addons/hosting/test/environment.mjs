// The environment of a host these suites start: the fake desktop (no X
// display, no accessibility or session bus), and the stay-awake addon's
// daemon, registry and power state in `dir`, where nothing answers.
import path from 'node:path';

// The leak checker is off: a host ends with process.exit while its calls'
// work is still queued, which it would report.
export function hostEnvironment(dir, extra = {}) {
  const env = { ...process.env, ...extra };
  env.ASAN_OPTIONS = `${env.ASAN_OPTIONS ?? ''}:detect_leaks=0`;
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'AT_SPI_BUS_ADDRESS', 'DBUS_SESSION_BUS_ADDRESS'])
    delete env[name];
  env.TAMSEL_TEST_LIDHELPER_SOCKET = path.join(dir, 'lidhelper.sock');
  env.TAMSEL_TEST_LAUNCHD_REGISTRY = path.join(dir, 'registry.json');
  env.TAMSEL_TEST_POWER_STATE = path.join(dir, 'power.json');
  return env;
}
