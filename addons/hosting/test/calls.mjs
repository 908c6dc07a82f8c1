// The addons as the host loads them, and a call of every export of each with
// arguments it takes, for the suites of this folder. `context` holds what
// the calls need of the host: a window's handle, a connected local socket, a
// process id, a transfer token.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// The main thread alone may call these two: their every export refuses a Worker.
export const MAIN_THREAD_ONLY = new Set(['fillsheet', 'panekit']);
export const ADDONS = ['buzzkit', 'focusreader', 'keyceremony', 'vaultintake', 'originprobe', 'soundtap', 'nightlatch',
  'fillsheet', 'panekit'];

export function addonPath(name) {
  return process.env[`${name.toUpperCase()}_ADDON`];
}

export function load(name) {
  return require(addonPath(name));
}

const ignore = () => {};
let operation = 0;

function request(context, extra = {}) {
  return { operationId: `op-${process.pid}-${++operation}`, rpId: 'example.com', challenge: Buffer.from('challenge'),
    clientDataHash: Buffer.alloc(32, 7), nativeWindowHandle: context.handle, ...extra };
}

// [export, call] pairs, in an order that uses what an earlier call made.
export function callsOf(name, addon, context) {
  switch (name) {
    case 'buzzkit':
      return [['performHapticFeedback', () => addon.performHapticFeedback('generic')]];
    case 'focusreader':
      return [
        ['isAccessibilityTrusted', () => addon.isAccessibilityTrusted()],
        ['isSecureInputEnabled', () => addon.isSecureInputEnabled()],
        ['heldModifiers', () => addon.heldModifiers()],
        ['enabledInputSourceLanguages', () => addon.enabledInputSourceLanguages()],
        ['frontmostApp', () => addon.frontmostApp()],
        ['readFocusedElement', () => addon.readFocusedElement(context.pid, 1000, 100)],
        ['readElementState', () => addon.readElementState('ax-1', 1000, 100, '')],
        ['verifyElement', () => addon.verifyElement('ax-1', context.pid, 100)],
        ['setSelectedText', () => addon.setSelectedText('ax-1', 'text')],
        ['setValue', () => addon.setValue('ax-1', 'text')],
        ['postPaste', () => addon.postPaste(context.pid, false)],
        ['postDelete', () => addon.postDelete(context.pid)],
        ['typeUnicode', () => addon.typeUnicode(context.pid, 'a')],
        ['pasteboardChangeCount', () => addon.pasteboardChangeCount()],
        ['pasteboardSnapshot', () => addon.pasteboardSnapshot()],
        ['pasteboardRestore', () => addon.pasteboardRestore('pb-1')],
        ['pasteboardDiscardSnapshot', () => addon.pasteboardDiscardSnapshot('pb-1')],
        ['pasteboardWriteText', () => addon.pasteboardWriteText('text')],
        ['releaseElement', () => addon.releaseElement('ax-1')],
        ['watchAppActivation', () => addon.watchAppActivation(true)],
        ['watchFnKey', () => addon.watchFnKey(ignore)],
      ];
    case 'keyceremony': {
      // Both ceremonies are cancelled: nothing waits for a user.
      const get = request(context);
      const create = request(context, { username: 'jane', userDisplayName: 'Jane Doe', userId: Buffer.from([1, 2]) });
      return [
        ['backendName', () => addon.backendName()],
        ['isAuthenticationServicesAvailable', () => addon.isAuthenticationServicesAvailable()],
        ['getCredential', () => addon.getCredential(get)],
        ['createCredential', () => addon.createCredential(create)],
        ['cancelOperation', () => { addon.cancelOperation(get.operationId); addon.cancelOperation(create.operationId); }],
      ];
    }
    case 'vaultintake':
      return [
        ['availability', () => addon.availability()],
        ['startReceiving', () => addon.startReceiving(ignore)],
        ['importCredentials', () => addon.importCredentials(context.token, ignore)],
        ['stopReceiving', () => addon.stopReceiving()],
      ];
    case 'originprobe':
      return [
        ['appTeamId', () => addon.appTeamId()],
        ['socketPeer', () => addon.socketPeer(context.fd)],
        ['refusePassedDescriptors', () => addon.refusePassedDescriptors(context.fd)],
      ];
    case 'soundtap': {
      let wrapper = null;
      const method = (m, ...args) => [m, () => wrapper[m](...args)];
      return [
        ['AudioWrapper', () => { wrapper = new addon.AudioWrapper(); }],
        method('setLogCallback', ignore),
        method('getPermissions'),
        method('requestPermissions'),
        method('listInputDevices'),
        method('getPreferredInputDevice'),
        method('setPreferredInputDevice', null),
        method('startMicrophoneCaptureWithPromise', ignore),
        method('stopMicrophoneCapture'),
        method('startCombinedCaptureWithPromise', ignore),
        method('stopCombinedCapture'),
        method('dispose'),
      ];
    }
    case 'nightlatch':
      return ['version', 'heartbeat', 'disableLidSleep', 'restoreLidSleep', 'registerDaemon', 'daemonStatus',
        'unregisterDaemon', 'isSleepDisabled', 'requestNotificationAuthorization'].map((e) => [e, () => addon[e]()]);
    case 'fillsheet': {
      let prompt = 0;
      const windowHandle = context.handle;
      return [
        ['showDropdown', () => addon.showDropdown({ windowHandle, anchor: { x: 50, y: 100, width: 200, height: 24 },
          rows: [{ id: 'r1', title: 'Row 1' }, { id: 'r2', title: 'Row 2', subtitle: 'two' }] }, ignore)],
        ['updateDropdown', () => addon.updateDropdown({ rows: [{ id: 'r3', title: 'Row 3' }], selectedId: 'r3' })],
        ['hideDropdown', () => addon.hideDropdown()],
        ['showPrompt', () => { prompt = addon.showPrompt({ windowHandle, title: 'Save password?',
          fields: [{ id: 'user', label: 'User', value: 'jane', kind: 'text' }],
          buttons: [{ id: 'save', title: 'Save', role: 'default' }] }, ignore); return prompt; }],
        ['updatePrompt', () => addon.updatePrompt(prompt, { busy: true, error: 'Try again' })],
        ['hidePrompt', () => addon.hidePrompt(prompt)],
        ['showPairing', () => addon.showPairing({ windowHandle, title: 'Pair', state: { kind: 'enter-code' } }, ignore)],
        ['updatePairing', () => addon.updatePairing({ state: { kind: 'verifying' } })],
        ['hidePairing', () => addon.hidePairing()],
      ];
    }
    case 'panekit': {
      let surface = null;
      const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });
      const method = (m, ...args) => [m, () => surface[m](...args)];
      return [
        ['create', () => { surface = panekitCreate(addon, scope); }],
        method('setPresented', true),
        method('receive', JSON.stringify({ type: 'state', topic: 'downloads', key: 'w1' }), '{}'),
        method('focus'),
        method('isFocused'),
        method('exportReloadState'),
        method('restoreReloadState', '{}'),
        method('setPresented', false),
        method('close'),
      ];
    }
    default:
      throw new Error(`no calls for ${name}`);
  }
}

// A route whose state starts the shared background pool.
function panekitCreate(addon, scope) {
  return addon.create('/ui/downloads-widget', scope, ignore);
}

// Calls each export; a promise's outcome is let go (a rejection too). Each
// call's sync outcome is handed to `report` (export, 'answered' | error).
export function callAll(name, addon, context, report = ignore) {
  const pending = [];
  for (const [exported, call] of callsOf(name, addon, context)) {
    try {
      const result = call();
      if (result && typeof result.then === 'function') pending.push(result.then(ignore, ignore));
      report(exported, 'answered');
    } catch (error) {
      report(exported, error);
    }
  }
  return pending;
}
