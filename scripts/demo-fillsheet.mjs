// The autofill dropdown under a form field of a (stand-in) browser window:
// shown, pointed at and chosen from as a user would, with the events the host
// receives, then written as a PNG. The window, the pointer and the clock are
// played by platform/ui's test driver.
//   node demo-fillsheet.mjs FILLSHEET.node UI_TEST_DRIVER.node OUT.png
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [addonPath, driverPath, png] = process.argv.slice(2);
const fillsheet = require(addonPath);
const driver = require(driverPath);
const turn = () => new Promise((resolve) => setTimeout(resolve, 10));

driver.reset();
const win = driver.createWindow([100, 100, 1000, 700]);
fillsheet.showDropdown(
  {
    windowHandle: win.handle,
    anchor: { x: 40, y: 120, width: 260, height: 24 },
    rows: [
      { id: 'work', title: 'work account', subtitle: 'jane@work.example', icon: 'key' },
      { id: 'home', title: 'home', subtitle: 'jane@example.com', icon: 'key', dismissible: true },
      { id: 'passkey', title: 'Passkey', subtitle: 'jane', icon: 'passkey' },
      { id: 'manage', title: 'Manage passwords…', icon: 'settings', separatorAbove: true },
    ],
    frameOrigin: 'https://accounts.example.com',
  },
  (event) => console.log('  event', JSON.stringify(event)),
);
const [x, y, w, h] = JSON.parse(driver.panels()).panels[0].frame;
console.log(`  dropdown at (${x}, ${y}), ${w} × ${h} points`);
driver.advanceClock(1);
const second = [x + 60, y + h - (5 + 42 + 21)];
driver.movePointer(second[0] + 3, second[1]);
driver.movePointer(...second);
driver.press(...second);
driver.release(...second);
await turn();
fillsheet.updateDropdown({ selectedId: 'work' });
const spoken = JSON.parse(driver.panels()).announcements.filter((a) => a.announcement);
for (const a of spoken) console.log(`  announced "${a.announcement}"`);
console.log(driver.renderPanel(0, png, 2) ? `  wrote ${png}` : '  rendering failed');
fillsheet.hideDropdown();
