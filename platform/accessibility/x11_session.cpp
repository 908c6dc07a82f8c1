#include "platform/accessibility/x11_session.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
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
  // A key code with no symbols of its own, lent to characters the layout lacks.
  KeyCode scratch = 0;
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
  XSetErrorHandler(ignoreErrors);
  XSetIOErrorExitHandler(display, markDead, &s.dead);
  s.display = display;
  s.name = name;
  return display;
}

std::optional<long> cardinalProperty(Display* display, Window window, Atom property, Atom type) {
  Atom actualType;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &remaining,
                         &data) != Success)
    return std::nullopt;
  std::optional<long> value;
  if (data != nullptr && count == 1 && format == 32) value = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return value;
}

// The window's process, or that of the nearest ancestor that names one.
int pidOfWindow(Display* display, Window window) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display);
  for (int depth = 0; window != None && window != root && depth < 64; ++depth) {
    if (auto pid = cardinalProperty(display, window, pidAtom, XA_CARDINAL)) return static_cast<int>(*pid);
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    window = parent;
  }
  return 0;
}

KeyCode scratchKey(Display* display) {
  auto& s = session();
  if (s.scratch != 0) return s.scratch;
  int low, high, perCode;
  XDisplayKeycodes(display, &low, &high);
  KeySym* map = XGetKeyboardMapping(display, low, high - low + 1, &perCode);
  for (int code = high; code >= low && s.scratch == 0; --code) {
    bool empty = true;
    for (int i = 0; i < perCode; ++i) empty = empty && map[(code - low) * perCode + i] == NoSymbol;
    if (empty) s.scratch = static_cast<KeyCode>(code);
  }
  XFree(map);
  return s.scratch;
}

void press(Display* display, KeySym symbol, bool down) {
  KeyCode code = XKeysymToKeycode(display, symbol);
  if (code != 0) XTestFakeKeyEvent(display, code, down, CurrentTime);
}

std::vector<KeySym> modifierKeys(Modifiers held) {
  std::vector<KeySym> keys;
  if (held.shift) keys.push_back(XK_Shift_L);
  if (held.control) keys.push_back(XK_Control_L);
  if (held.alt) keys.push_back(XK_Alt_L);
  if (held.super) keys.push_back(XK_Super_L);
  return keys;
}

// One character: through its own key where the layout has it (with Shift
// for the second level), else through the scratch key mapped to it.
void typeCharacter(Display* display, char32_t c) {
  KeySym symbol = c < 0x100 && c >= 0x20 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 + c);
  if (c == U'\n') symbol = XK_Return;
  if (c == U'\t') symbol = XK_Tab;
  KeyCode code = XKeysymToKeycode(display, symbol);
  bool shifted = false;
  if (code != 0) {
    if (XkbKeycodeToKeysym(display, code, 0, 0) != symbol) {
      if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol) {
        shifted = true;
      } else {
        code = 0;
      }
    }
  }
  if (code == 0) {
    code = scratchKey(display);
    if (code == 0) return;
    KeySym both[2] = {symbol, symbol};
    XChangeKeyboardMapping(display, code, 2, both, 1);
    XSync(display, False);
  }
  if (shifted) press(display, XK_Shift_L, true);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) press(display, XK_Shift_L, false);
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
  if (display == nullptr) return 0;
  Window root = DefaultRootWindow(display);
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active != None)
    if (auto window = cardinalProperty(display, root, active, XA_WINDOW); window && *window != 0)
      if (int pid = pidOfWindow(display, static_cast<Window>(*window))) return pid;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return pidOfWindow(display, focus);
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

bool postKey(std::uint16_t keyCode, bool down, Modifiers held, const std::u16string& text) {
  std::lock_guard lock(session().mutex);
  Display* display = displayLocked();
  if (display == nullptr) return false;
  if (keyCode == 0 && !text.empty()) {
    // The text goes with the key-down; the key-up carries the same text and adds nothing.
    if (down)
      for (char32_t c : utf8::code_points(utf16::to_utf8(text))) typeCharacter(display, c);
    XSync(display, False);
    return true;
  }
  KeySym symbol = keyCode == 51 ? XK_BackSpace : keyCode == 9 ? XK_v : NoSymbol;
  if (symbol == NoSymbol || XKeysymToKeycode(display, symbol) == 0) return false;
  auto modifiers = modifierKeys(held);
  if (down) {
    for (KeySym m : modifiers) press(display, m, true);
    press(display, symbol, true);
  } else {
    press(display, symbol, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) press(display, *m, false);
  }
  XSync(display, False);
  return true;
}

}  // namespace x11_session
