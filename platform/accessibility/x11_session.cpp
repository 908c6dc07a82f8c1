#include "platform/accessibility/x11_session.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlibint.h (for a connection's own error hook) defines these as macros.
#undef min
#undef max

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/text/utf16.hpp"
#include "common/text/utf8.hpp"
#include "platform/accessibility/keyboard_keeper.hpp"
#include "platform/x11/client_process.hpp"

namespace x11_session {
namespace {

struct Session {
  std::mutex mutex;
  bool tried = false;
  std::string why;
  Display* display = nullptr;
  std::atomic<bool> dead{false};  // the server went away: the connection is unusable
  std::string name;
  // Spare keys lent to characters the layout lacks, with the post that last
  // used each (`uses` counts the posts of text).
  std::map<KeyCode, std::uint64_t> lent;
  std::uint64_t uses = 0;
  // The errors of this connection's requests met in a round trip, by the
  // low 16 bits of their sequence number, for the caller that asked to know.
  std::map<unsigned, int> errors;
  // Whether the server speaks XInput 2, through which a client may grab a
  // keyboard device, the one XTest types with included, apart from the core
  // keyboard.
  bool xi2 = false;
  // Holds what the post under way set aside (`holding`), to put it back
  // should this process end before the server has served its own putting back.
  keyboard_keeper::Keeper keeper;
  bool holding = false;
};

// How long starting the keeper and its word may take, while the server is
// held: only once a process does it start.
constexpr auto kKeeperTime = std::chrono::seconds(10);

Session& session() {
  static auto* s = new Session();  // never closed: worker threads may use it until the process ends
  return *s;
}

// Errors of calls on windows that vanish meanwhile are expected; Xlib's
// default handler would end the process.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }
// A lost server must not end the process, as Xlib would after its handler:
// the connection is marked dead and the desktop answers as if nothing had the focus.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
// This connection's own errors, kept for the request that met them. The
// process-wide handler is not ours alone to set (the pasteboard sets its
// own), so they are caught through the hook Xlib gives a connection's
// extensions, which sees every error met while a reply is awaited: in
// XSync, say. Only ever called with the session's lock held.
int keepError(Display*, xError* error, XExtCodes*, int*) {
  session().errors[error->sequenceNumber] = error->errorCode;
  return 1;
}

Display* displayLocked() {
  auto& s = session();
  if (s.tried) return s.dead ? nullptr : s.display;
  s.tried = true;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    s.why = "DISPLAY is not set";
    return nullptr;
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    s.why = std::string("the display ") + name + " cannot be opened";
    return nullptr;
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    s.why = std::string("the display ") + name + " has no XTest";
    return nullptr;
  }
  // Which process a window belongs to is asked of the server: without the
  // extension no key could be sent knowing where it goes.
  int resMajor = 0, resMinor = 0;
  if (!XResQueryExtension(display, &event, &error) || !XResQueryVersion(display, &resMajor, &resMinor) ||
      resMajor * 100 + resMinor < 102) {
    XCloseDisplay(display);
    s.why = std::string("the display ") + name + " has no X-Resource 1.2";
    return nullptr;
  }
  int xiOpcode = 0, xiMajor = 2, xiMinor = 2;
  s.xi2 = XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error) &&
          XIQueryVersion(display, &xiMajor, &xiMinor) == Success && xiMajor >= 2;
  XSetErrorHandler(ignoreErrors);
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, keepError);
  XSetIOErrorExitHandler(display, markDead, &s.dead);
  s.display = display;
  s.name = name;
  return display;
}

// The keyboard map as the server holds it now; read afresh for every post,
// as this connection never reads the mapping changes other clients make.
// The core map's columns tell which keys are spare (no symbol in any
// group) or lent; `view` holds, for the layout group keys are planned in,
// each key's symbols without and with Shift, as XKB gives them there.
struct Keymap {
  int low = 0, high = 0, perCode = 0;
  std::vector<KeySym> symbols;
  std::vector<KeySym> view;  // two a key

  KeySym at(int code, int column) const {
    if (code < low || code > high || column > 1) return NoSymbol;
    return view[static_cast<std::size_t>((code - low) * 2 + column)];
  }
  KeySym core(int code, int column) const {
    if (code < low || code > high || column >= perCode) return NoSymbol;
    return symbols[static_cast<std::size_t>((code - low) * perCode + column)];
  }
  bool empty(int code) const {
    for (int column = 0; column < perCode; ++column)
      if (core(code, column) != NoSymbol) return false;
    return true;
  }
  // Every column holds the same symbol, as a key lent to a character does.
  bool lentShape(int code) const {
    KeySym first = core(code, 0);
    if (first == NoSymbol) return false;
    for (int column = 1; column < perCode; ++column)
      if (core(code, column) != NoSymbol && core(code, column) != first) return false;
    return true;
  }
  // A key lent to a symbol has one group, which XKB uses in every group.
  void set(int code, KeySym symbol) {
    for (int column = 0; column < perCode; ++column)
      symbols[static_cast<std::size_t>((code - low) * perCode + column)] = column < 2 ? symbol : NoSymbol;
    view[static_cast<std::size_t>((code - low) * 2)] = view[static_cast<std::size_t>((code - low) * 2 + 1)] = symbol;
  }
};

// The level a key type gives with these modifiers in effect.
int levelFor(const XkbKeyTypeRec& type, unsigned mods) {
  for (int i = 0; i < type.map_count; ++i) {
    const auto& entry = type.map[i];
    if (entry.active && entry.mods.mask == (mods & type.mods.mask)) return entry.level;
  }
  return 0;
}

// The core map and XKB's symbols of every group; `groups` 0 when it could not be read.
struct Keyboard {
  Keymap core;
  int groups = 0;
  std::vector<std::vector<KeySym>> views;  // per group, two a key

  Keymap in(int group) const {
    Keymap map = core;
    if (group >= 0 && group < groups) map.view = views[static_cast<std::size_t>(group)];
    return map;
  }
};

Keyboard readKeyboard(Display* display) {
  Keyboard keyboard;
  Keymap& map = keyboard.core;
  XDisplayKeycodes(display, &map.low, &map.high);
  KeySym* raw = XGetKeyboardMapping(display, static_cast<KeyCode>(map.low), map.high - map.low + 1, &map.perCode);
  if (raw == nullptr) return {};
  map.symbols.assign(raw, raw + static_cast<std::size_t>((map.high - map.low + 1) * map.perCode));
  XFree(raw);
  map.view.assign(static_cast<std::size_t>(map.high - map.low + 1) * 2, NoSymbol);
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return {};
  for (int code = map.low; code <= map.high; ++code)
    if (code >= xkb->min_key_code && code <= xkb->max_key_code)
      keyboard.groups = std::max(keyboard.groups, static_cast<int>(XkbKeyNumGroups(xkb, code)));
  keyboard.groups = std::min(keyboard.groups, XkbNumKbdGroups);
  for (int group = 0; group < keyboard.groups; ++group) {
    std::vector<KeySym> view(map.view.size(), NoSymbol);
    for (int code = std::max(map.low, static_cast<int>(xkb->min_key_code));
         code <= std::min(map.high, static_cast<int>(xkb->max_key_code)); ++code) {
      int count = XkbKeyNumGroups(xkb, code);
      if (count == 0) continue;
      // A key with fewer groups gives the one XKB falls back to.
      int at = group;
      if (at >= count) {
        unsigned info = XkbKeyGroupInfo(xkb, code);
        switch (XkbOutOfRangeGroupAction(info)) {
          case XkbClampIntoRange: at = count - 1; break;
          case XkbRedirectIntoRange: {
            int redirect = static_cast<int>(XkbOutOfRangeGroupNumber(info));
            at = redirect < count ? redirect : 0;
            break;
          }
          default: at = group % count; break;
        }
      }
      const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, code, at);
      int width = XkbKeyGroupWidth(xkb, code, at);
      int levels[2] = {levelFor(*type, 0), levelFor(*type, ShiftMask)};
      for (int column : {0, 1})
        if (levels[column] < width)
          view[static_cast<std::size_t>((code - map.low) * 2 + column)] = XkbKeySymEntry(xkb, code, levels[column], at);
    }
    keyboard.views.push_back(std::move(view));
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (keyboard.groups == 0) return {};
  return keyboard;
}

// A key and the column it is typed in (1: with Shift).
using KeyAndLevel = std::pair<KeyCode, int>;

// The key that gives the symbol, first on its first level, else with Shift,
// passing over the ones in `avoid`; 0 for none.
KeyCode keyFor(const Keymap& map, KeySym symbol, bool& shifted, const std::set<KeyAndLevel>& avoid = {}) {
  for (int column : {0, 1})
    for (int code = map.low; code <= map.high; ++code)
      if (map.at(code, column) == symbol && !avoid.count({static_cast<KeyCode>(code), column})) {
        shifted = column == 1;
        return static_cast<KeyCode>(code);
      }
  return 0;
}

using x11_clients::processOf;

// Keys go to the focus window (or a descendant of it); PointerRoot sends
// them wherever the pointer is, which belongs to no one in particular.
int focusedPidLocked(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return 0;
  return processOf(display, focus);
}

// Windows of a client's own looked at for another client's inside them, at most.
constexpr int kOwnWindowsLimit = 1024;

// Whether the focus window's client holds another client's window inside
// its own (an embedded program, XEmbed's socket and plug): the embedding
// client passes our keys on to it, wherever the focus is. Looked at from
// the highest window of the focus's client below the root (a window
// manager's frame around it is not inside it); a tree too large to look
// through counts as holding one.
bool embedsOtherClientLocked(Display* display, Window focus, int pid) {
  Window top = focus;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, top, &root, &parent, &children, &count)) return true;
    if (children) XFree(children);
    if (parent == None || parent == root || processOf(display, parent) != pid) break;
    top = parent;
  }
  std::vector<Window> queue{top};
  for (std::size_t at = 0; at < queue.size(); ++at) {
    if (queue.size() > kOwnWindowsLimit) return true;
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, queue[at], &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count && queue.size() <= kOwnWindowsLimit; ++i) queue.push_back(children[i]);
    if (children) XFree(children);
  }
  for (std::size_t at = 1; at < queue.size(); ++at)
    if (processOf(display, queue[at]) != pid) return true;
  return false;
}

// The windows a key sent now passes, from the root down to the focus
// window: the batch covers the focus window from inside with a window of
// our own made there and then, so no other window under the pointer takes
// the key. A passive grab on any of these windows takes the key first.
// None when the focus window is not the process's, or holds another
// client's window.
std::optional<std::vector<Window>> keyPathLocked(Display* display, int pid) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return std::nullopt;
  if (processOf(display, focus) != pid || embedsOtherClientLocked(display, focus, pid)) return std::nullopt;
  std::vector<Window> path{focus};
  for (Window at = focus; path.size() < 64;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, at, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == None) return path;
    path.insert(path.begin(), parent);
    at = parent;
  }
  return std::nullopt;
}

// The keyboard devices our keys may pass through (XInput 2 ids): every
// master keyboard, and every XTest device keys like ours come from, whether
// attached to its master or left floating by another client's grab of it.
// Which master our connection's keys go through the server settles only
// when it needs one: all are asked. None without XInput 2.
std::vector<int> keyboardsLocked(Display* display) {
  if (!session().xi2) return {};
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  std::vector<int> devices;
  for (int i = 0; i < count; ++i) {
    std::string name = info[i].name ? info[i].name : "";
    bool xtest = name.size() >= 15 && name.compare(name.size() - 15, 15, " XTEST keyboard") == 0;
    if (info[i].use == XIMasterKeyboard ||
        (xtest && (info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave)))
      devices.push_back(info[i].deviceid);
  }
  if (info) XIFreeDeviceInfo(info);
  return devices;
}

// A key pressed with the modifiers in effect when it goes down.
using Press = std::pair<KeyCode, unsigned>;

// Where passive key grabs of our own may be held: on these windows, core
// ones and ones through XInput 2 on these devices. This connection holds
// no other passive grab.
struct KeyGrabs {
  std::vector<Window> windows;
  std::vector<int> devices;
};

// Lets go of every passive grab of ours on the windows, with one request a
// window and kind whatever their number, so that letting go under the
// server grab keeps the batch within one write. Waits for no reply.
void letKeysGoLocked(Display* display, KeyGrabs& taken) {
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  for (Window window : taken.windows) {
    XUngrabKey(display, AnyKey, AnyModifier, window);
    for (int device : taken.devices) XIUngrabKeycode(display, device, XIAnyKeycode, window, 1, &any);
  }
  taken = {};
}

// Takes a passive grab of our own of every press on every window of the
// path, both as a core grab and through XInput 2 on each device our keys
// pass: the server weighs a grab only against grabs of its own kind (and
// device), and refuses ours exactly where another client holds one that
// would take the key (an AnyModifier or AnyKey grab, or one for all
// devices, included). The presses so refused are given back; where ours
// are held is in `taken`. Held, they refuse any such grab asked after.
std::set<Press> grabKeysLocked(Display* display, const std::vector<Window>& path, const std::set<Press>& presses,
                               KeyGrabs& taken) {
  auto& s = session();
  taken.windows = path;
  taken.devices = keyboardsLocked(display);
  // Refused core grabs answer with errors, met in one round trip.
  s.errors.clear();
  std::map<unsigned, Press> asked;
  for (const auto& press : presses)
    for (Window window : path) {
      asked[static_cast<unsigned>(NextRequest(display) & 0xFFFF)] = press;
      XGrabKey(display, press.first, press.second, window, False, GrabModeAsync, GrabModeAsync);
    }
  XSync(display, False);
  std::set<Press> refused;
  // A grab that met any error (a window gone meanwhile) is not ours, and refuses the press.
  for (const auto& [sequence, press] : asked)
    if (s.errors.count(sequence)) refused.insert(press);
  s.errors.clear();
  for (int device : taken.devices) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{device, sizeof bits, bits};
    for (const auto& press : presses)
      for (Window window : path) {
        XIGrabModifiers modifiers{static_cast<int>(press.second), 0};
        if (XIGrabKeycode(display, device, press.first, window, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                          &modifiers) != 0)
          refused.insert(press);
      }
  }
  return refused;
}

// The presses another client would take with a passive grab on a window of
// the path. Ours are let go at once, before any key is sent.
std::set<Press> grabbedLocked(Display* display, const std::vector<Window>& path, const std::set<Press>& presses) {
  KeyGrabs taken;
  auto grabbed = grabKeysLocked(display, path, presses, taken);
  letKeysGoLocked(display, taken);
  return grabbed;
}

// The keyboard grabs of ours a post holds from its last look to its keys.
struct HeldKeyboard {
  bool core = false;         // the core keyboard, where XInput 2 is missing
  std::vector<int> devices;  // the devices grabbed through XInput 2
  KeyGrabs keys;             // the batch's presses, on every window they pass
};

// Lets go of the keyboard grabs holdKeyboardLocked took. Waits for no reply.
// A key of the user's pressed meanwhile may have set off a passive grab of
// ours, the core keyboard's included: let go too.
void letKeyboardGoLocked(Display* display, HeldKeyboard& held) {
  for (int device : held.devices) XIUngrabDevice(display, device, CurrentTime);
  XUngrabKeyboard(display, CurrentTime);
  letKeysGoLocked(display, held.keys);
  held = {};
}

// Whether another client holds the keyboard (an open menu's grab) or has
// frozen it (a grab whose keyboard mode is synchronous, which keeps our
// keys until that client lets them go, wherever the focus is then), or
// holds a passive grab that would take one of the batch's presses on its
// way: each would take our keys. Grabs of our own tell: of the keyboard,
// and of each press on every window of the path (as grabKeysLocked takes
// them). Where nobody holds one, ours stay held (in `held`) until the
// batch lets them go under the server grab: no other client can take the
// keyboard, nor set a grab that takes a key of ours, between this look
// and the keys. Refused, nothing stays held.
bool holdKeyboardLocked(Display* display, const std::vector<Window>& path, const std::set<Press>& presses,
                        HeldKeyboard& held) {
  held = {};
  if (!grabKeysLocked(display, path, presses, held.keys).empty()) {
    letKeyboardGoLocked(display, held);
    return false;
  }
  // Every master keyboard, and the device XTest types with, which a client
  // may hold alone (our keys then go to that client while the core keyboard
  // stays free). A grab of a master through XInput 2 refuses a core grab
  // of it by anyone else, as a core grab would (and one of our own too:
  // where XInput 2 is there, it alone is held).
  std::vector<int> devices = keyboardsLocked(display);
  if (devices.empty()) {
    held.core = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                GrabSuccess;
    if (!held.core) letKeyboardGoLocked(display, held);
    return held.core;
  }
  for (int device : devices) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{device, sizeof bits, bits};
    if (XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                     False, &mask) != GrabSuccess) {
      letKeyboardGoLocked(display, held);
      return false;
    }
    held.devices.push_back(device);
  }
  return true;
}

KeySym symbolFor(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  return c < 0x100 && c >= 0x20 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 + c);
}

struct Stroke {
  KeyCode code;
  bool shifted;
};

// How a text is typed: its strokes, and the spare keys lent for it.
struct TextPlan {
  std::vector<Stroke> strokes;
  std::vector<std::pair<KeyCode, KeySym>> changes;  // keys to map now
  std::map<KeyCode, std::uint64_t> lent;            // every lent key, with the post that last used it
};

// The keys that type the characters, passing over the keys in `avoid`. A
// character the layout lacks (or whose key is to be avoided) gets a spare
// key (one with no symbols) of its own for the whole text, so that every
// key press of it means one character, whenever the receiving program reads
// the mapping to translate it. A key lent before is lent again only to a
// text of a later post, which the server has finished (the post ends with a
// round trip), and the least recently used first. None when the text needs
// more spare keys than the keyboard has.
std::optional<TextPlan> planText(const Keymap& keymap, const std::u32string& characters, std::uint64_t now,
                                 const std::set<KeyAndLevel>& avoid) {
  Keymap map = keymap;
  TextPlan plan;
  plan.lent = session().lent;
  for (char32_t c : characters) {
    KeySym symbol = symbolFor(c);
    bool shifted = false;
    KeyCode code = keyFor(map, symbol, shifted, avoid);
    bool spare = code != 0 && plan.lent.count(code) != 0;
    if (code == 0) {
      int best = 0;
      for (int candidate = map.high; candidate >= map.low && best == 0; --candidate)
        if (map.empty(candidate) && !avoid.count({static_cast<KeyCode>(candidate), 0})) best = candidate;
      if (best == 0) {
        std::uint64_t oldest = now;
        for (const auto& [key, used] : plan.lent)
          if (used < oldest && !avoid.count({key, 0})) oldest = used, best = key;
      }
      if (best == 0) return std::nullopt;
      code = static_cast<KeyCode>(best);
      map.set(code, symbol);
      plan.changes.emplace_back(code, symbol);
      spare = true;
    }
    if (spare) plan.lent[code] = now;
    plan.strokes.push_back({code, shifted});
  }
  return plan;
}

KeyCode modifierKey(const Keymap& map, KeySym symbol) {
  bool shifted = false;
  return keyFor(map, symbol, shifted);
}

// The modifier keys to hold around a key, with their masks.
std::vector<std::pair<KeySym, unsigned>> modifierKeys(Modifiers held) {
  std::vector<std::pair<KeySym, unsigned>> keys;
  if (held.shift) keys.emplace_back(XK_Shift_L, ShiftMask);
  if (held.control) keys.emplace_back(XK_Control_L, ControlMask);
  if (held.alt) keys.emplace_back(XK_Alt_L, Mod1Mask);
  if (held.super) keys.emplace_back(XK_Super_L, Mod4Mask);
  return keys;
}

void press(Display* display, KeyCode code, bool down) {
  if (code != 0) XTestFakeKeyEvent(display, code, down, CurrentTime);
}

// The user's locked and latched modifiers (Caps Lock, a locked Shift),
// layout group and slow, bounce and sticky keys, read before anything is
// changed. Each key event carries the state the server gives it when it is
// sent, and its receiver translates it with that: set aside, the text
// arrives as asked whatever the user left locked, in the layout group the
// keys were planned in. The keys the user holds down stay in effect
// (`base`).
//
// The server keeps these after a client goes, so the setting aside, our
// keys and the putting back travel as one batch, queued after the last
// round trip and flushed once. That is not enough: the server may close a
// client that hung up without serving what it had not read of a batch
// written whole. So what the batch sets aside is first told to the
// keyboard keeper, which puts it back should this process end before the
// server has served the batch (keyboard_keeper.hpp); the server, held by
// us until we end, serves the keeper only after whatever it serves of ours.
class KeyboardState {
 public:
  // Round trips only: nothing is changed.
  explicit KeyboardState(Display* display) {
    if (XkbGetState(display, XkbUseCoreKbd, &saved_) != Success) return;
    read_ = true;
    base_ = saved_.base_mods;
    // Slow keys take a key only once it has been held a while, bounce keys
    // drop one pressed again soon after its release, and sticky keys may be
    // set to turn themselves off at a modifier pressed with another key (our
    // Shift with a capital): set aside too, or our keys, pressed and let go
    // at once, would be lost in part or whole, or change the user's
    // keyboard.
    if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
      if (XkbGetControls(display, XkbControlsEnabledMask, keyboard) == Success && keyboard->ctrls)
        filters_ = keyboard->ctrls->enabled_ctrls & (XkbSlowKeysMask | XkbBounceKeysMask | XkbStickyKeysMask);
      XkbFreeKeyboard(keyboard, 0, True);
    }
  }

  bool read() const { return read_; }
  // The same state and controls as `other` read.
  bool same(const KeyboardState& other) const {
    return saved_.group == other.saved_.group && saved_.locked_group == other.saved_.locked_group &&
           saved_.latched_group == other.saved_.latched_group && saved_.base_mods == other.saved_.base_mods &&
           saved_.locked_mods == other.saved_.locked_mods && saved_.latched_mods == other.saved_.latched_mods &&
           filters_ == other.filters_;
  }
  // The modifiers in effect meanwhile: those of the keys held down.
  unsigned base() const { return base_; }
  // The layout group in effect now.
  int group() const { return saved_.group; }

  // What typing in `group` sets aside: nothing when all is as it must be.
  keyboard_keeper::Held held(int group) const {
    return {saved_.locked_mods,
            saved_.latched_mods,
            saved_.locked_group,
            saved_.latched_group,
            saved_.locked_mods != 0 || saved_.latched_mods != 0 || saved_.latched_group != 0 ||
                saved_.locked_group != group,
            filters_};
  }

  // Queued, not sent. Every lock and latch goes, whether or not one was
  // read: one another client sets after the last read would otherwise
  // reach our keys. Turning sticky keys off clears the locks, which were
  // read before and are put back after it is on again.
  void setAside(Display* display, int group) {
    if (filters_ != 0) XkbChangeEnabledControls(display, XkbUseCoreKbd, filters_, 0);
    XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, 0);
    XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, 0);
    XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(group));
    XkbLatchGroup(display, XkbUseCoreKbd, 0);
  }
  void putBack(Display* display) const {
    if (filters_ != 0) XkbChangeEnabledControls(display, XkbUseCoreKbd, filters_, filters_);
    XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, saved_.locked_mods);
    XkbLockGroup(display, XkbUseCoreKbd, saved_.locked_group);
    XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, saved_.latched_mods);
    XkbLatchGroup(display, XkbUseCoreKbd, saved_.latched_group);
  }

 private:
  XkbStateRec saved_{};
  bool read_ = false;
  unsigned base_ = 0;
  unsigned filters_ = 0;  // the user's slow, bounce and sticky keys, off meanwhile
};

std::vector<KeySym> symbolsOf(const std::u32string& characters) {
  std::vector<KeySym> symbols;
  for (char32_t c : characters) symbols.push_back(symbolFor(c));
  return symbols;
}

// The symbols no key of the group gives (or whose only key is lent).
std::size_t lackingIn(const Keymap& map, const std::vector<KeySym>& symbols) {
  std::set<KeySym> lacking;
  for (KeySym symbol : symbols) {
    bool shifted = false;
    KeyCode code = keyFor(map, symbol, shifted);
    if (code == 0 || session().lent.count(code)) lacking.insert(symbol);
  }
  return lacking.size();
}

// The layout group a text is typed in: the one in effect, unless another
// gives more of its characters (a text in the user's other layout), as
// spare keys are few.
int groupFor(const Keyboard& keyboard, const std::vector<KeySym>& symbols, int current) {
  int best = current < keyboard.groups ? current : 0;
  std::size_t fewest = lackingIn(keyboard.in(best), symbols);
  for (int group = 0; group < keyboard.groups && fewest > 0; ++group) {
    std::size_t lacking = lackingIn(keyboard.in(group), symbols);
    if (lacking < fewest) best = group, fewest = lacking;
  }
  return best;
}

std::u32string codePoints(const std::u16string& text) {
  std::u32string characters;
  for (char32_t c : utf8::code_points(utf16::to_utf8(text))) characters.push_back(c);
  return characters;
}

// Everything a post sends, made before any of it is: the group to type in,
// the keys to lend, and the presses (in `keys` with the modifiers in effect
// as each goes down, as a passive grab is matched).
struct Batch {
  int group = 0;
  std::vector<std::pair<KeyCode, KeySym>> changes;
  std::vector<std::pair<KeyCode, bool>> presses;
  std::set<Press> keys;
};

// Rounds of planning a text around the keys other clients grabbed: each
// round lends spare keys in place of the grabbed ones, which may be grabbed
// in turn.
constexpr int kGrabRounds = 8;

// With the focus checked: the text planned along
// `path`, none of its presses one that another client's passive grab would
// take. notFocused when no such way was found. Nothing is sent here.
Posted planTextLocked(Display* display, const std::vector<Window>& path, const std::u16string& text,
                      const KeyboardState& state, Batch& batch) {
  auto& s = session();
  std::u32string characters = codePoints(text);
  Keyboard keyboard = readKeyboard(display);
  if (keyboard.groups == 0) return Posted::failed;
  // Keys someone else mapped since are theirs again.
  std::erase_if(s.lent, [&](const auto& entry) { return !keyboard.core.lentShape(entry.first); });
  batch.group = groupFor(keyboard, symbolsOf(characters), state.group());
  Keymap map = keyboard.in(batch.group);
  std::uint64_t now = ++s.uses;
  KeyCode shift = modifierKey(map, XK_Shift_L);
  std::set<KeyAndLevel> avoid;
  bool sparesAsked = false;
  for (int round = 0; round < kGrabRounds; ++round) {
    auto plan = planText(map, characters, now, avoid);
    if (!plan) return round == 0 ? Posted::failed : Posted::notFocused;
    bool lends = std::any_of(plan->strokes.begin(), plan->strokes.end(),
                             [&](const Stroke& stroke) { return plan->lent.count(stroke.code) != 0; });
    if (lends && !sparesAsked) {
      // Every key that could be lent asked at once, rather than a few a round.
      sparesAsked = true;
      std::set<Press> spares;
      for (int code = map.low; code <= map.high; ++code)
        if (map.empty(code) || s.lent.count(static_cast<KeyCode>(code)))
          spares.insert({static_cast<KeyCode>(code), state.base()});
      auto grabbed = grabbedLocked(display, path, spares);
      for (const auto& [code, mods] : grabbed) avoid.insert({code, 0});
      if (!grabbed.empty()) continue;
    }
    std::set<Press> presses;
    for (const auto& stroke : plan->strokes) {
      if (stroke.shifted) presses.insert({shift, state.base()});
      presses.insert({stroke.code, state.base() | (stroke.shifted ? ShiftMask : 0)});
    }
    auto grabbed = grabbedLocked(display, path, presses);
    if (!grabbed.empty()) {
      for (const auto& [code, mods] : grabbed) {
        // A grabbed Shift takes every character of the second level.
        if (code == shift && mods == state.base()) {
          for (int key = map.low; key <= map.high; ++key) avoid.insert({static_cast<KeyCode>(key), 1});
        } else {
          avoid.insert({code, (mods & ShiftMask) != (state.base() & ShiftMask) ? 1 : 0});
        }
      }
      continue;
    }
    batch.changes = plan->changes;
    batch.keys = std::move(presses);
    s.lent = std::move(plan->lent);
    for (const auto& stroke : plan->strokes) {
      if (stroke.shifted) batch.presses.emplace_back(shift, true);
      batch.presses.emplace_back(stroke.code, true);
      batch.presses.emplace_back(stroke.code, false);
      if (stroke.shifted) batch.presses.emplace_back(shift, false);
    }
    return Posted::posted;
  }
  return Posted::notFocused;
}

// A key with modifiers held around it, in the group in effect or else the
// first that has it; refused when another client's passive grab would take
// any of its presses (Control+V grabbed takes the paste).
Posted planKeyLocked(Display* display, const std::vector<Window>& path, std::uint16_t keyCode, Modifiers held,
                     const KeyboardState& state, Batch& batch) {
  KeySym symbol = keyCode == 51 ? XK_BackSpace : keyCode == 9 ? XK_v : NoSymbol;
  if (symbol == NoSymbol) return Posted::failed;
  Keyboard keyboard = readKeyboard(display);
  if (keyboard.groups == 0) return Posted::failed;
  batch.group = groupFor(keyboard, {symbol}, state.group());
  Keymap map = keyboard.in(batch.group);
  KeyCode code = modifierKey(map, symbol);
  if (code == 0) return Posted::failed;
  std::vector<KeyCode> modifiers;
  std::set<Press> presses;
  unsigned mods = state.base();
  for (const auto& [key, mask] : modifierKeys(held)) {
    modifiers.push_back(modifierKey(map, key));
    presses.insert({modifiers.back(), mods});
    mods |= mask;
  }
  presses.insert({code, mods});
  if (!grabbedLocked(display, path, presses).empty()) return Posted::notFocused;
  batch.keys = std::move(presses);
  for (KeyCode m : modifiers) batch.presses.emplace_back(m, true);
  batch.presses.emplace_back(code, true);
  batch.presses.emplace_back(code, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) batch.presses.emplace_back(*m, false);
  return Posted::posted;
}

// The modifiers of keys the user holds that turn text into shortcuts:
// Control, Alt (Mod1) and Super (Mod4). Every key event carries them, so
// typed text would reach the program as commands (Control with "a", "x").
constexpr unsigned kShortcutModifiers = ControlMask | Mod1Mask | Mod4Mask;

// With the focus checked: every round trip of a post, nothing changed yet.
// The batch to send is planned, and what it sets aside is with the keeper.
Posted planLocked(Display* display, const std::vector<Window>& path, std::uint16_t keyCode, Modifiers held,
                  const std::u16string& text, KeyboardState& state, Batch& batch) {
  if (!state.read()) return Posted::failed;
  bool typing = keyCode == 0 && !text.empty();
  // Text typed while the user holds Control, Alt or Super would act as
  // shortcuts: refused, nothing sent, rather than sent as other keys.
  if (typing && (state.base() & kShortcutModifiers) != 0) return Posted::failed;
  Posted planned = typing ? planTextLocked(display, path, text, state, batch)
                          : planKeyLocked(display, path, keyCode, held, state, batch);
  if (planned != Posted::posted) return planned;
  // Nothing is changed that the keeper could not put back. Its word is
  // waited for here, before the server is held: nothing waits while it is.
  auto aside = state.held(batch.group);
  if (aside.locks || aside.controls != 0) {
    auto& s = session();
    if (!s.keeper.hold(aside, s.name, std::chrono::steady_clock::now() + kKeeperTime)) return Posted::failed;
    s.holding = true;
  }
  return Posted::posted;
}

// The last look before the server is held: the focus is still the
// planned window, the user's state is the one the batch was planned with,
// and nobody holds or froze the keyboard or holds a grab of one of the
// batch's presses, last: from then on our own grabs hold both (in `held`)
// until the batch. The focus (and its revert mode) are given back to what
// it saw once the keys are sent.
bool stillAsPlannedLocked(Display* display, const std::vector<Window>& path, const KeyboardState& planned,
                          const std::set<Press>& presses, Window& focus, int& revert, HeldKeyboard& held) {
  focus = None;
  revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus != path.back()) return false;
  KeyboardState now(display);
  return now.read() && now.same(planned) && holdKeyboardLocked(display, path, presses, held);
}

// Sends the batch under a server grab that holds nothing but requests: the
// grab, the setting aside, the keys, the putting back and the release leave
// in one flush, which the server serves whole, and no other client between.
// No reply is waited for while the server is held, so a host stopped at any
// point (a debugger, a job-control stop, a freezer) holds nobody.
// What another client changed between the last look and the grab cannot be
// asked again, so nothing it could change there decides where the keys go:
// - the focus is set to none and then back to the window the look saw,
//   our keyboard grab still held: a window that took the focus meanwhile
//   loses it, a grab set off as the focus window gets the focus (which a
//   client may hold on it) is not while the keyboard is grabbed, and where
//   the focus window can no longer have the focus (unmapped meanwhile, its
//   focus fallen back to the root, the keys with it to the window under
//   the pointer; or gone), the keys reach nobody;
// - a window of our own made there and then inside the focus window,
//   covering it, above all others in it, takes the pointer's place there:
//   the server sends a key to the window under the pointer when it lies
//   inside the focus window, and any client may make a window inside
//   another's, but none knows ours, nor has one inside it. It asks for no
//   key, which passes on to the focus window, as from any window inside it;
// - every lock and latch is set aside whether or not the look saw one
//   (KeyboardState), so a lock set meanwhile cannot make a key another
//   client's passive grab takes;
// - nobody could take the keyboard, nor set a passive grab that would
//   take one of our keys, meanwhile: our grabs of the last look held both,
//   and are let go, the server held, before the keys.
void sendBatchLocked(Display* display, KeyboardState& state, const Batch& batch, Window focus, int revert,
                     HeldKeyboard& held) {
  // What the probes left queued goes first, so that the batch alone fills
  // the output buffer and leaves in one write.
  XFlush(display);
  XGrabServer(display);
  letKeysGoLocked(display, held.keys);
  XSetInputFocus(display, None, RevertToNone, CurrentTime);
  XSetInputFocus(display, focus, revert, CurrentTime);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // mapped whatever client redirects the focus window's children
  Window cover = XCreateWindow(display, focus, -16384, -16384, 65535, 65535, 0, 0, InputOnly, CopyFromParent,
                               CWOverrideRedirect, &attributes);
  XMapWindow(display, cover);
  letKeyboardGoLocked(display, held);
  state.setAside(display, batch.group);
  for (const auto& [code, symbol] : batch.changes) {
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(display, code, 2, both, 1);
  }
  for (const auto& [code, down] : batch.presses) press(display, code, down);
  state.putBack(display);
  XDestroyWindow(display, cover);
  XUngrabServer(display);
  XFlush(display);
}

}  // namespace

bool open(std::string& why) {
  std::lock_guard lock(session().mutex);
  if (displayLocked() != nullptr) return true;
  why = session().why;
  return false;
}

std::string displayName() {
  std::lock_guard lock(session().mutex);
  return session().name;
}

int focusedPid() {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  return display == nullptr ? 0 : focusedPidLocked(display);
}

bool focusEmbedsOtherClient() {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr) return false;
  // Asked without holding the server, which a host stopped part way would
  // hold from everyone: a tree that changes meanwhile is read as it was.
  bool embeds = false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != None && focus != PointerRoot && focus != DefaultRootWindow(display)) {
    int pid = processOf(display, focus);
    embeds = pid > 0 && embedsOtherClientLocked(display, focus, pid);
  }
  return embeds;
}

std::optional<std::string> rootProperty(const char* name) {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr) return std::nullopt;
  Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom actualType;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1 << 16, False, AnyPropertyType, &actualType,
                         &format, &count, &remaining, &data) != Success ||
      data == nullptr)
    return std::nullopt;
  std::optional<std::string> value;
  if (format == 8) value = std::string(reinterpret_cast<char*>(data), count);
  XFree(data);
  return value;
}

Modifiers heldModifiers() {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr) return {};
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return {};
  // Locked and latched modifiers are in effect as much as held ones: a
  // locked Shift shifts every key. Caps Lock (Lock) is none of these.
  unsigned held = state.mods;
  return {(held & ShiftMask) != 0, (held & ControlMask) != 0, (held & Mod1Mask) != 0, (held & Mod4Mask) != 0};
}

bool canType(const std::u16string& text) {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr) return false;
  Keyboard keyboard = readKeyboard(display);
  if (keyboard.groups == 0) return false;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return false;
  auto& lent = session().lent;
  std::erase_if(lent, [&](const auto& entry) { return !keyboard.core.lentShape(entry.first); });
  std::size_t spare = lent.size();
  for (int code = keyboard.core.low; code <= keyboard.core.high; ++code)
    if (keyboard.core.empty(code)) ++spare;
  std::u32string characters = codePoints(text);
  auto symbols = symbolsOf(codePoints(text));
  return lackingIn(keyboard.in(groupFor(keyboard, symbols, state.group)), symbols) <= spare;
}

Posted postKey(int pid, std::uint16_t keyCode, bool down, Modifiers held, const std::u16string& text) {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr || pid <= 0) return Posted::notFocused;
  // Every question first, the server not held: a host stopped while it asks
  // holds nobody. Then the cheap questions again, and the batch.
  auto path = keyPathLocked(display, pid);
  if (!path) return Posted::notFocused;
  if (!down) return Posted::posted;
  KeyboardState state(display);
  Batch batch;
  Posted result = planLocked(display, *path, keyCode, held, text, state, batch);
  if (result == Posted::posted) {
    Window focus = None;
    int revert = 0;
    HeldKeyboard held;
    if (stillAsPlannedLocked(display, *path, state, batch.keys, focus, revert, held))
      sendBatchLocked(display, state, batch, focus, revert, held);
    else
      result = Posted::notFocused;
  }
  XSync(display, False);
  // The server has served the batch, the putting back included.
  if (std::exchange(session().holding, false)) session().keeper.done();
  return result;
}

}  // namespace x11_session
