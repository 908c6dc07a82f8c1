// The gallery of scripts/demo: every route of panekit.node drawn once in the
// light and once in the dark appearance, each surface fed a small sample state
// through its bridge as the host would (state topics, query answers and image
// bytes from the table below), then sized as the host sizes it (the size it
// reports, else the table's) and written as a PNG by panekit_snapshot.node.
//
//   node gallery.mjs PANEKIT_NODE SNAPSHOT_NODE FOLDER
//
// The sample host is the one the addon's node tests use.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { FakeHost, pngOf, turns } from '../bridge/NativeFakeHost_test_support.mjs';

const png = (rgb) => pngOf(64, 64, [...rgb, 255]);
const ago = (ms) => Date.now() - ms;

// Route → sample. `states` maps a topic to its body (or to a function of the
// appearance, "light" or "dark"); topics it does not name are answered with {}.
// `size` is the host's frame for a surface that reports no size of its own;
// `settle` the milliseconds to let an appearing animation play out.
export const samples = {
  '/ui/bookmark-editor': {
    size: [360, 290],
    states: {
      'ui.bookmarkEditor': {
        editor: {
          generation: 1, url: 'https://docs.example/guide', name: 'Docs', folderId: 'f1', isExisting: true,
          folders: [{ id: 'bookmark_bar', name: 'Bookmarks bar' }, { id: 'f1', name: 'Reading' }],
        },
      },
    },
  },
  '/ui/bookmarks-widget': {
    size: [300, 200],
    states: {
      'ui.bookmarkWidget': {
        folder: {
          folderId: 'bar', firstIndex: 0, depth: 0,
          items: [
            { id: 'a', name: 'Docs', type: 'url', url: 'https://docs.example/' },
            { id: 'b', name: 'Reading', type: 'folder' },
            { id: 'c', name: 'Weather', type: 'url', url: 'https://weather.example/' },
          ],
        },
      },
    },
  },
  '/ui/browser-action-list': {
    size: [300, 400],
    states: {
      'extensions.toolbar': {
        pinnedExtensionIds: ['a'], reloadRequired: false, activeToolbarExtensionIds: [], activeTabId: 7,
        actions: [
          { id: 'a', name: 'Grammar Helper', title: '', text: '', textColor: [0, 0, 0, 0], enabled: true, iconModified: 0, requestsAccess: false },
          { id: 'b', name: 'Password Vault', title: '', text: '3', textColor: [255, 255, 255, 255], enabled: true, iconModified: 0, requestsAccess: true },
        ],
      },
      'extensions.toolbarIcons': { icons: {} },
      'ui.extensionsMenu': { transientUi: null },
    },
  },
  '/ui/copy-toast': { size: [360, 120], states: { 'notifications.copyToast': { message: 'Link copied', variant: 'link' } } },
  '/ui/domain-specific-options': {
    size: [235, 600],
    states: {
      'profile.adBlock': { state: { kind: 'active' }, exceptedSites: [] },
      'ui.siteControls': {
        context: {
          generation: 1, pageId: 'page1', url: 'https://www.example.com/a', domain: 'example.com',
          origin: 'https://www.example.com', secure: true, adBlockSite: 'example.com',
        },
      },
    },
    queries: {
      'profile.getDomainPermissions': { permissions: { camera: { allowed: true, denied: false } } },
      'profile.getOriginDevicePermissions': {
        permissions: { serial: [], bluetooth: [], hid: [], usb: [], blocked: { serial: false, bluetooth: false, hid: false, usb: false } },
      },
      'tabs.getCertificateInfo': {
        certificate: { subject: 'CN=www.example.com', issuer: 'CN=Example CA', validFrom: '2026-01-01', validTo: '2027-01-01', protocol: 'TLS 1.3', fingerprint: 'AB:CD' },
      },
    },
  },
  // Two flights, one with its icon and one with the fallback glyph, caught
  // part-way along their arcs.
  '/ui/download-arrival': {
    size: [480, 300],
    states: {
      'downloads.arrival': () => ({
        flights: [
          { flightId: 'f1', startedAt: ago(420), from: { x: 60, y: 260 }, to: { x: 430, y: 12, width: 28, height: 28 }, iconUrl: 'pdf.png' },
          { flightId: 'f2', startedAt: ago(300), from: { x: 200, y: 280 }, to: { x: 430, y: 12, width: 28, height: 28 } },
        ],
      }),
    },
    images: { 'pdf.png': png([224, 64, 48]) },
  },
  // A running download of known size, one of unknown size, a finished and a
  // failed one, in the downloads model's snapshot form.
  '/ui/downloads-widget': {
    size: [300, 300],
    states: {
      'downloads.widget': {
        downloads: [
          { downloadId: 'd1', filename: 'report.pdf', status: 'downloading', totalBytes: 10485760, receivedBytes: 1536, progress: 15, savePath: '/home/ada/Downloads/report.pdf', fileIconUrl: 'pdf.png' },
          { downloadId: 'd2', filename: 'stream.log', status: 'downloading', totalBytes: 0, receivedBytes: 524288, progress: -1, savePath: '/home/ada/Downloads/stream.log' },
          { downloadId: 'd3', filename: 'photo.jpg', status: 'completed', totalBytes: 2097152, receivedBytes: 2097152, progress: 100, savePath: '/home/ada/Downloads/photo.jpg', fileIconUrl: 'jpg.png' },
          { downloadId: 'd4', filename: 'setup.dmg', status: 'failed', totalBytes: 52428800, receivedBytes: 1048576, error: 'Network', savePath: '/home/ada/Downloads/setup.dmg' },
        ],
      },
    },
    images: { 'pdf.png': png([224, 64, 48]), 'jpg.png': png([48, 128, 224]) },
  },
  '/ui/drag-overlay': {
    size: [300, 200],
    settle: 200,
    states: {
      'ui.dragCard': (appearance) => ({
        card: {
          title: 'Quarterly report', count: 1, faviconUrl: 'f.png', screenshotUrl: 's.png', tabWidth: 180,
          tabHeight: 36, progress: 0.5, present: true, theme: appearance,
        },
      }),
    },
    images: { 's.png': pngOf(320, 200, [48, 112, 192, 255]), 'f.png': pngOf(32, 32, [224, 64, 32, 255]) },
  },
  '/ui/find-on-page': {
    size: [400, 92],
    states: {
      'ui.findOnPage': { generation: 1, focus: 0, query: 'tamsel', selectionSeed: 0 },
      'chat.pageFindResults': { query: 'tamsel', results: { amountResults: 12, activeMatch: 3 } },
    },
  },
  '/ui/fullscreen-warning': { size: [420, 120], states: { 'notifications.fullscreenWarning': { origin: 'video.example' } } },
  '/ui/hung-page': { size: [400, 60], states: {} },
  '/ui/permissions-dialog': {
    size: [640, 560],
    settle: 150,
    states: {
      'ui.permissionPrompt': {
        context: {
          generation: 3, requestingName: 'Example', message: 'Use your camera', kinds: ['camera', 'microphone'],
          persistType: 'remember',
        },
      },
    },
  },
  '/ui/settings-options': {
    size: [642, 640],
    states: { 'ui.settingsMenu': { submenuSide: 'right' } },
    queries: {
      'auth.getIdentity': { user: { id: 'u1', email: 'ada@example.com', fullName: 'Ada Lovelace' } },
      'billingAccount.getOverview': { inviteTitle: 'Invite' },
      'billingAccount.getCreditOverview': { status: 'current', balance: { remaining: '40', total: '100', percentage: 40 } },
      'profile.getDeviceProfiles': { currentProfileId: 'p1', profiles: [{ id: 'p1', name: 'Work', color: null }] },
      'settings.getAppearance': { isDevelopment: false, theme: 'system', tabOrientation: 'horizontal', isIncognito: false, colors: [] },
      'history.getRecent': { entries: [] },
      'tabs.getActivePage': { url: 'https://a.example/', title: 'A', canSave: true },
      'tabs.getZoom': { factor: 1, canZoomIn: true, canZoomOut: true },
    },
  },
  '/ui/split-view-menu': {
    size: [240, 231],
    states: {
      'ui.splitViewMenu': {
        phase: 'open', generation: 4,
        native: { even: true, left: { title: 'Docs' }, right: { title: 'Weather', faviconUrl: 'f.png' } },
      },
    },
    images: { 'f.png': pngOf(16, 16, [48, 160, 96, 255]) },
  },
  '/ui/tab-detach-overlay': {
    size: [640, 340],
    states: {
      'ui.tabDragTargets': {
        status: 'enabled', accent: '#3b82f6',
        zones: [
          { side: 'left', x: 16, y: 16, width: 296, height: 308, highlighted: true },
          { side: 'right', x: 328, y: 16, width: 296, height: 308, highlighted: false },
        ],
      },
    },
  },
  '/ui/tab-hover-popover': {
    size: [288, 300],
    states: {
      'ui.tabHover': {
        phase: 'visible',
        tab: {
          url: 'https://news.example/', title: 'The morning news', latestUserText: 'Sum up the front page',
          latestUserBlocks: [], latestAssistantText: 'Three stories lead: **rain**, a bridge and an election.',
          tabId: 't1', sessionId: 's1', variant: 'page', isAppUrl: false, tabKind: 'page',
        },
        regions: [{ key: 'r1', x: 0, y: 0, width: 1, height: 1, url: 'https://news.example/', screenshotPath: '/s1.png', screenshotUpdatedAt: 5, faviconUrl: 'https://news.example/f.png' }],
      },
    },
    queries: { 'chat.getPendingActionPreviews': { actions: [] } },
    images: { '/s1.png?v=5.0': pngOf(520, 292, [200, 210, 225, 255]), 'https://news.example/f.png': pngOf(16, 16, [224, 64, 32, 255]) },
  },
  '/ui/tab-recency-switcher': {
    size: [700, 560],
    states: {
      'ui.tabRecencySwitcher': {
        phase: 'visible', generation: 9, selection: 1,
        native: {
          activeTabId: 't0', columns: 3, width: 500, height: 360,
          items: ['Docs', 'Weather', 'Mail', 'Maps'].map((title, i) => ({
            id: `t${i}`, title,
            regions: [{ key: `r${i}`, x: 0, y: 0, width: 1, height: 1, url: `https://e${i}.example/`, screenshotPath: `shot${i}.png` }],
            labels: [{ title, icon: 'world' }],
          })),
        },
      },
    },
    images: Object.fromEntries([0, 1, 2, 3].map((i) => [`shot${i}.png`, pngOf(160, 100, [60 + 40 * i, 120, 200 - 30 * i, 255])])),
  },
  '/ui/tooltip': {
    size: [320, 120],
    states: {
      'ui.tooltip': {
        tooltip: { requestId: 'r1', text: 'Back', shortcut: '⌘[', platform: 'mac', shortcutKeys: ['⌘', '['], maxWidth: 300, maxHeight: 200 },
      },
    },
  },
};

// The size the surface reported last, else the sample's.
function sizeOf(host, sample) {
  const reported = host.commands().filter((c) => c.action === 'setComponentSize' || c.action === 'tooltipMeasured').at(-1);
  if (reported && reported.payload.width > 0 && reported.payload.height > 0)
    return [Math.ceil(reported.payload.width), Math.ceil(reported.payload.height)];
  return sample.size;
}

// Draws one route in one appearance into `file`.
async function draw(panekit, snapshot, route, appearance, file) {
  const sample = samples[route];
  const host = new FakeHost(panekit, route, { queries: sample.queries ?? {}, images: sample.images ?? {} });
  host.present();
  // Every subscription is answered, including those a surface makes once
  // earlier answers have arrived; done when two rounds bring nothing new.
  let answered = 0;
  for (let round = 0, quiet = 0; round < 10 && quiet < 2; ++round) {
    const subscriptions = host.subscriptions();
    const messages = host.messages.length;
    for (const [topic, key] of subscriptions.slice(answered)) {
      let body = topic === 'ui.theme' ? { resolvedTheme: appearance } : sample.states[topic] ?? {};
      if (typeof body === 'function') body = body(appearance);
      host.state(topic, key, body);
    }
    answered = subscriptions.length;
    await turns(3);
    quiet = host.messages.length === messages ? quiet + 1 : 0;
  }
  if (sample.settle) await new Promise((resolve) => setTimeout(resolve, sample.settle));
  const [width, height] = sizeOf(host, sample);
  const shot = snapshot(host.surface.handle, file, width, height, appearance);
  host.dismiss();
  host.close();
  return shot;
}

// Writes `<route name>-light.png` and `<route name>-dark.png` for every route
// into `folder`; answers the files written.
export async function writeGallery(panekit, snapshot, folder) {
  fs.mkdirSync(folder, { recursive: true });
  const written = [];
  for (const route of Object.keys(samples)) {
    for (const appearance of ['light', 'dark']) {
      const file = path.join(folder, `${route.slice('/ui/'.length)}-${appearance}.png`);
      await draw(panekit, snapshot, route, appearance, file);
      written.push(file);
    }
  }
  return written;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [panekitPath, snapshotPath, folder] = process.argv.slice(2);
  const require = createRequire(import.meta.url);
  const written = await writeGallery(require(path.resolve(panekitPath)), require(path.resolve(snapshotPath)).snapshot, folder);
  console.log(`${written.length} PNGs, one per route in the light and the dark appearance: ${path.resolve(folder)}`);
}
