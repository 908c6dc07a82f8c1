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
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/text/utf16.hpp"
#include "common/text/utf8.hpp"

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
};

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

// The core keyboard map as the server holds it now; read afresh for every
// post, as this connection never reads the mapping changes other clients make.
struct Keymap {
  int low = 0, high = 0, perCode = 0;
  std::vector<KeySym> symbols;

  KeySym at(int code, int column) const {
    if (code < low || code > high || column >= perCode) return NoSymbol;
    return symbols[static_cast<std::size_t>((code - low) * perCode + column)];
  }
  bool empty(int code) const {
    for (int column = 0; column < perCode; ++column)
      if (at(code, column) != NoSymbol) return false;
    return true;
  }
  // Every column holds the same symbol, as a key lent to a character does.
  bool lentShape(int code) const {
    KeySym first = at(code, 0);
    if (first == NoSymbol) return false;
    for (int column = 1; column < perCode; ++column)
      if (at(code, column) != NoSymbol && at(code, column) != first) return false;
    return true;
  }
  void set(int code, KeySym symbol) {
    for (int column = 0; column < perCode; ++column)
      symbols[static_cast<std::size_t>((code - low) * perCode + column)] = column < 2 ? symbol : NoSymbol;
  }
};

Keymap readKeymap(Display* display) {
  Keymap map;
  XDisplayKeycodes(display, &map.low, &map.high);
  KeySym* raw = XGetKeyboardMapping(display, static_cast<KeyCode>(map.low), map.high - map.low + 1, &map.perCode);
  if (raw == nullptr) return {};
  map.symbols.assign(raw, raw + static_cast<std::size_t>((map.high - map.low + 1) * map.perCode));
  XFree(raw);
  return map;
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

// The process of the client that made the window, from the server's record
// of that client's connection; 0 when it has none.
int clientPid(Display* display, Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return 0;
  int pid = 0;
  for (long i = 0; i < count; ++i)
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID)
      pid = std::max(0, static_cast<int>(XResGetClientPid(&values[i])));
  XResClientIdsDestroy(count, values);
  return pid;
}

// Keys go to the focus window (or a descendant of it); PointerRoot sends
// them wherever the pointer is, which belongs to no one in particular.
int focusedPidLocked(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return 0;
  return clientPid(display, focus);
}

// The windows a key sent now passes: from the root down to the focus
// window, and on to the deepest window under the pointer when that lies
// inside it, which is where the server sends the key. Any client may make a
// window inside any other, so every window from the focus down must be the
// process's own; none when one is not. A passive grab on any of these
// windows takes the key first.
std::optional<std::vector<Window>> keyPathLocked(Display* display, int pid) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return std::nullopt;
  if (clientPid(display, focus) != pid) return std::nullopt;
  std::vector<Window> path{focus};
  for (Window at = focus; path.size() < 64;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, at, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == None) break;
    path.insert(path.begin(), parent);
    at = parent;
  }
  for (Window at = focus; path.size() < 128;) {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another screen, and keys go to the focus window.
    if (!XQueryPointer(display, at, &root, &child, &rootX, &rootY, &x, &y, &mask) || child == None) return path;
    if (clientPid(display, child) != pid) return std::nullopt;
    path.push_back(child);
    at = child;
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

// The presses another client would take with a passive grab on a window of
// the path: a grab of our own on the same key and modifiers there fails
// with BadAccess exactly where another client holds one (an AnyModifier or
// AnyKey grab included). Ours are let go at once, before any key is sent.
std::set<Press> grabbedLocked(Display* display, const std::vector<Window>& path, const std::set<Press>& presses) {
  auto& s = session();
  s.errors.clear();
  std::map<unsigned, Press> asked;
  for (const auto& press : presses)
    for (Window window : path) {
      asked[static_cast<unsigned>(NextRequest(display) & 0xFFFF)] = press;
      XGrabKey(display, press.first, press.second, window, False, GrabModeAsync, GrabModeAsync);
    }
  XSync(display, False);
  std::set<Press> grabbed;
  for (const auto& [sequence, code] : s.errors)
    if (code == BadAccess && asked.count(sequence)) grabbed.insert(asked[sequence]);
  s.errors.clear();
  for (const auto& press : presses)
    for (Window window : path) XUngrabKey(display, press.first, press.second, window);
  // A grab through XInput 2 is not weighed against a core one: it is asked
  // of each device apart, the same way (a grab of ours on the key refused).
  for (int device : keyboardsLocked(display)) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{device, sizeof bits, bits};
    for (const auto& press : presses)
      for (Window window : path) {
        XIGrabModifiers modifiers{static_cast<int>(press.second), 0};
        int refused = XIGrabKeycode(display, device, press.first, window, XIGrabModeAsync, XIGrabModeAsync, False,
                                    &mask, 1, &modifiers);
        if (refused != 0) grabbed.insert(press);
        if (refused == 0) XIUngrabKeycode(display, device, press.first, window, 1, &modifiers);
      }
  }
  return grabbed;
}

// Whether another client holds the keyboard (an open menu's grab) or has
// frozen it (a grab whose keyboard mode is synchronous, which keeps our
// keys until that client lets them go, wherever the focus is then): either
// would take our keys. A grab of our own, let go at once, tells both.
bool keyboardTakenLocked(Display* display) {
  int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status != GrabSuccess) return true;
  XUngrabKeyboard(display, CurrentTime);
  // Through XInput 2 a client may also hold the device XTest types with
  // alone, which takes our keys while the core keyboard stays free.
  for (int device : keyboardsLocked(display)) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{device, sizeof bits, bits};
    status = XIGrabDevice(display, device, DefaultRootWindow(display), CurrentTime, None, XIGrabModeAsync,
                          XIGrabModeAsync, False, &mask);
    if (status != GrabSuccess) return true;
    XIUngrabDevice(display, device, CurrentTime);
  }
  return false;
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

// The user's locked and latched modifiers (Caps Lock, a locked Shift) and
// layout group set aside while our keys go, and put back after, all under
// the server grab. Each key event carries the state the server gives it
// when it is sent, and its receiver translates it with that: set aside, the
// text arrives as asked whatever the user left locked, in the keyboard's
// first layout, whose keys the mapping's first two columns show. The keys
// the user holds down stay in effect (`base`).
class StateSetAside {
 public:
  explicit StateSetAside(Display* display) : display_(display) {
    if (XkbGetState(display, XkbUseCoreKbd, &saved_) != Success) return;
    base_ = saved_.base_mods;
    // Slow keys take a key only once it has been held a while, bounce keys
    // drop one pressed again soon after its release, and sticky keys may be
    // set to turn themselves off at a modifier pressed with another key (our
    // Shift with a capital): set aside too, or our keys, pressed and let go
    // at once, would be lost in part or whole, or change the user's
    // keyboard. Turning sticky keys off clears the locks, which were read
    // first and are put back after it is on again.
    if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
      if (XkbGetControls(display, XkbControlsEnabledMask, keyboard) == Success && keyboard->ctrls)
        filters_ = keyboard->ctrls->enabled_ctrls & (XkbSlowKeysMask | XkbBounceKeysMask | XkbStickyKeysMask);
      XkbFreeKeyboard(keyboard, 0, True);
    }
    if (filters_ != 0) XkbChangeEnabledControls(display, XkbUseCoreKbd, filters_, 0);
    if (saved_.locked_mods == 0 && saved_.latched_mods == 0 && saved_.locked_group == 0 && saved_.latched_group == 0)
      return;
    changed_ = true;
    XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, 0);
    XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, 0);
    XkbLockGroup(display, XkbUseCoreKbd, 0);
    XkbLatchGroup(display, XkbUseCoreKbd, 0);
  }
  ~StateSetAside() {
    if (filters_ != 0) XkbChangeEnabledControls(display_, XkbUseCoreKbd, filters_, filters_);
    if (!changed_) return;
    XkbLockModifiers(display_, XkbUseCoreKbd, 0xFF, saved_.locked_mods);
    XkbLockGroup(display_, XkbUseCoreKbd, saved_.locked_group);
    XkbLatchModifiers(display_, XkbUseCoreKbd, 0xFF, saved_.latched_mods);
    XkbLatchGroup(display_, XkbUseCoreKbd, saved_.latched_group);
  }
  StateSetAside(const StateSetAside&) = delete;
  StateSetAside& operator=(const StateSetAside&) = delete;

  // The modifiers in effect meanwhile: those of the keys held down.
  unsigned base() const { return base_; }

 private:
  Display* display_;
  XkbStateRec saved_{};
  unsigned base_ = 0;
  bool changed_ = false;
  unsigned filters_ = 0;  // the user's slow, bounce and sticky keys, off meanwhile
};

// Rounds of planning a text around the keys other clients grabbed: each
// round lends spare keys in place of the grabbed ones, which may be grabbed
// in turn.
constexpr int kGrabRounds = 8;

// Under the server grab, with the focus checked: the text (or key) typed
// along `path`, none of its presses one that another client's passive grab
// would take. notFocused when no such way was found: nothing was sent.
Posted sendTextLocked(Display* display, const std::vector<Window>& path, const std::u16string& text,
                      const StateSetAside& state) {
  auto& s = session();
  std::u32string characters;
  for (char32_t c : utf8::code_points(utf16::to_utf8(text))) characters.push_back(c);
  Keymap map = readKeymap(display);
  if (map.perCode == 0) return Posted::failed;
  // Keys someone else mapped since are theirs again.
  std::erase_if(s.lent, [&](const auto& entry) { return !map.lentShape(entry.first); });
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
    for (const auto& [code, symbol] : plan->changes) {
      KeySym both[2] = {symbol, symbol};
      XChangeKeyboardMapping(display, code, 2, both, 1);
    }
    s.lent = std::move(plan->lent);
    for (const auto& stroke : plan->strokes) {
      if (stroke.shifted) press(display, shift, true);
      press(display, stroke.code, true);
      press(display, stroke.code, false);
      if (stroke.shifted) press(display, shift, false);
    }
    return Posted::posted;
  }
  return Posted::notFocused;
}

// A key with modifiers held around it; refused, sending nothing, when
// another client's passive grab would take any of its presses (Control+V
// grabbed takes the paste).
Posted sendKeyLocked(Display* display, const std::vector<Window>& path, std::uint16_t keyCode, Modifiers held,
                     const StateSetAside& state) {
  KeySym symbol = keyCode == 51 ? XK_BackSpace : keyCode == 9 ? XK_v : NoSymbol;
  Keymap map = readKeymap(display);
  KeyCode code = symbol == NoSymbol ? 0 : modifierKey(map, symbol);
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
  for (KeyCode m : modifiers) press(display, m, true);
  press(display, code, true);
  press(display, code, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) press(display, *m, false);
  return Posted::posted;
}

// Under the server grab, with the focus checked.
Posted sendLocked(Display* display, const std::vector<Window>& path, std::uint16_t keyCode, Modifiers held,
                  const std::u16string& text) {
  StateSetAside state(display);
  if (keyCode == 0 && !text.empty()) return sendTextLocked(display, path, text, state);
  return sendKeyLocked(display, path, keyCode, held, state);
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
  Keymap map = readKeymap(display);
  auto& lent = session().lent;
  std::erase_if(lent, [&](const auto& entry) { return !map.lentShape(entry.first); });
  std::size_t spare = lent.size();
  for (int code = map.low; code <= map.high; ++code)
    if (map.empty(code)) ++spare;
  std::set<KeySym> lacking;
  for (char32_t c : utf8::code_points(utf16::to_utf8(text))) {
    KeySym symbol = symbolFor(c);
    bool shifted = false;
    KeyCode code = keyFor(map, symbol, shifted);
    if (code == 0 || lent.count(code)) lacking.insert(symbol);
  }
  return lacking.size() <= spare;
}

Posted postKey(int pid, std::uint16_t keyCode, bool down, Modifiers held, const std::u16string& text) {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr || pid <= 0) return Posted::notFocused;
  // Between the check and the last key no other client is served: the focus
  // cannot move to another application while its keys are on their way,
  // nor can a client grab or freeze the keyboard.
  XGrabServer(display);
  Posted result = Posted::notFocused;
  if (auto path = keyPathLocked(display, pid)) {
    if (!down)
      result = Posted::posted;
    else if (!keyboardTakenLocked(display))
      result = sendLocked(display, *path, keyCode, held, text);
  }
  XUngrabServer(display);
  XSync(display, False);
  return result;
}

}  // namespace x11_session
