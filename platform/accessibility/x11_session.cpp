#include "platform/accessibility/x11_session.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
  XSetErrorHandler(ignoreErrors);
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

// The key that gives the symbol, first on its first level, else with Shift; 0 for none.
KeyCode keyFor(const Keymap& map, KeySym symbol, bool& shifted) {
  for (int column : {0, 1})
    for (int code = map.low; code <= map.high; ++code)
      if (map.at(code, column) == symbol) {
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

// Keys go to the focus window, or to the deepest window under the pointer
// when that lies inside it, and any client may make a window inside any
// other: every window from the focus down to the one under the pointer must
// be the process's own.
bool keysStayWithLocked(Display* display, int pid) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) return false;
  if (clientPid(display, focus) != pid) return false;
  Window at = focus;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another screen, and keys go to the focus window.
    if (!XQueryPointer(display, at, &root, &child, &rootX, &rootY, &x, &y, &mask) || child == None) return true;
    if (clientPid(display, child) != pid) return false;
    at = child;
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

// The keys that type the characters. A character the layout lacks gets a
// spare key (one with no symbols) of its own for the whole text, so that
// every key press of it means one character, whenever the receiving program
// reads the mapping to translate it. A key lent before is lent again only
// to a text of a later post, which the server has finished (the post ends
// with a round trip), and the least recently used first. False when the
// text needs more spare keys than the keyboard has; nothing is changed then.
bool planText(Display* display, const std::u32string& characters, std::vector<Stroke>& strokes) {
  auto& s = session();
  Keymap map = readKeymap(display);
  if (map.perCode == 0) return false;
  // Keys someone else mapped since are theirs again.
  std::erase_if(s.lent, [&](const auto& entry) { return !map.lentShape(entry.first); });
  std::uint64_t now = ++s.uses;
  std::map<KeyCode, std::uint64_t> lent = s.lent;
  std::vector<std::pair<KeyCode, KeySym>> changes;
  for (char32_t c : characters) {
    KeySym symbol = symbolFor(c);
    bool shifted = false;
    KeyCode code = keyFor(map, symbol, shifted);
    bool spare = code != 0 && lent.count(code) != 0;
    if (code == 0) {
      int best = 0;
      for (int candidate = map.high; candidate >= map.low && best == 0; --candidate)
        if (map.empty(candidate)) best = candidate;
      if (best == 0) {
        std::uint64_t oldest = now;
        for (const auto& [key, used] : lent)
          if (used < oldest) oldest = used, best = key;
      }
      if (best == 0) return false;
      code = static_cast<KeyCode>(best);
      map.set(code, symbol);
      changes.emplace_back(code, symbol);
      spare = true;
    }
    if (spare) lent[code] = now;
    strokes.push_back({code, shifted});
  }
  for (const auto& [code, symbol] : changes) {
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(display, code, 2, both, 1);
  }
  s.lent = std::move(lent);
  return true;
}

KeyCode modifierKey(const Keymap& map, KeySym symbol) {
  bool shifted = false;
  return keyFor(map, symbol, shifted);
}

std::vector<KeySym> modifierKeys(Modifiers held) {
  std::vector<KeySym> keys;
  if (held.shift) keys.push_back(XK_Shift_L);
  if (held.control) keys.push_back(XK_Control_L);
  if (held.alt) keys.push_back(XK_Alt_L);
  if (held.super) keys.push_back(XK_Super_L);
  return keys;
}

void press(Display* display, KeyCode code, bool down) {
  if (code != 0) XTestFakeKeyEvent(display, code, down, CurrentTime);
}

// Under the server grab, with the focus checked.
Posted sendLocked(Display* display, std::uint16_t keyCode, Modifiers held, const std::u16string& text) {
  if (keyCode == 0 && !text.empty()) {
    std::u32string characters;
    for (char32_t c : utf8::code_points(utf16::to_utf8(text))) characters.push_back(c);
    std::vector<Stroke> strokes;
    if (!planText(display, characters, strokes)) return Posted::failed;
    KeyCode shift = modifierKey(readKeymap(display), XK_Shift_L);
    for (const auto& stroke : strokes) {
      if (stroke.shifted) press(display, shift, true);
      press(display, stroke.code, true);
      press(display, stroke.code, false);
      if (stroke.shifted) press(display, shift, false);
    }
    return Posted::posted;
  }
  KeySym symbol = keyCode == 51 ? XK_BackSpace : keyCode == 9 ? XK_v : NoSymbol;
  Keymap map = readKeymap(display);
  KeyCode code = symbol == NoSymbol ? 0 : modifierKey(map, symbol);
  if (code == 0) return Posted::failed;
  std::vector<KeyCode> modifiers;
  for (KeySym m : modifierKeys(held)) modifiers.push_back(modifierKey(map, m));
  for (KeyCode m : modifiers) press(display, m, true);
  press(display, code, true);
  press(display, code, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) press(display, *m, false);
  return Posted::posted;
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
  unsigned held = state.base_mods | state.latched_mods;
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
  // cannot move to another application while its keys are on their way.
  XGrabServer(display);
  Posted result = Posted::notFocused;
  if (keysStayWithLocked(display, pid)) result = down ? sendLocked(display, keyCode, held, text) : Posted::posted;
  XUngrabServer(display);
  XSync(display, False);
  return result;
}

}  // namespace x11_session
