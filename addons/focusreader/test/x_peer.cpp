// Another X client for the tests, well behaved or not, driven by lines on
// its standard input and telling what happens in JSON lines on its output:
//   window [PID]      a window whose _NET_WM_PID says PID (its own by
//                     default; any client may write any of itself); it
//                     hears key presses: {"key":code}
//   focus             takes the X input focus: {"focused":true}
//   focus-after-keys N  takes the focus once the server has handled N more
//                     key presses, wherever they went (XInput 2's raw
//                     events): part way through another client's typing
//   own slow MS TEXT  owns the clipboard, answering every request MS ms late
//   own incr          owns the clipboard, and sends its text through an INCR
//                     transfer that never ends
//   own silent N      owns the clipboard, lists N targets and answers none
//   stamp             notes the server's time now, as a window manager
//                     notes the time of the click it will answer: {"stamped":T}
//   focus-stamped     asks for the focus for its window with the time noted
//                     (a window manager answering that click late):
//                     {"focusedStamped":true|false} (whether it has it)
//   return-focus      gives the focus back to the window that had it before
//                     this client took it (with the server's time: a
//                     program asking for it with the time of its last
//                     event would be refused): {"returned":true}
//   inside-focus      a window of its own inside the window that holds the
//                     focus (any client may make one in any window), with
//                     the pointer in it, so that keys for the focus window
//                     would be its own; it hears key presses: {"inside":ID}
//   own both TEXT     owns the clipboard with TEXT and 300,000 bytes of
//                     image/png (byte i is i*7 mod 256)
//   own forged TEXT   owns the clipboard with TEXT and a host's mark
//                     (TAMSEL_HOST_TEXT), from a window carrying the
//                     property a host puts on its own (TAMSEL_HOST)
//   remember-owner    notes the clipboard's owner window now (a history tool
//                     sees every owner, a live host's among them):
//                     {"remembered":ID}
//   own borrowed TEXT owns the clipboard with TEXT and a host's mark, naming
//                     as the owner the window noted by remember-owner (the
//                     server lets a client name any window; the requests
//                     come to the client that took it, this one)
//   own exec PROGRAM TEXT  owns the clipboard as "own forged" does, then
//                     this process (the one the server knows as the
//                     client) runs PROGRAM (with -e and an endless timer, a
//                     node's), while a child it forked keeps the connection
//                     and serves the clipboard and these commands (it ends
//                     with PROGRAM)
//   lock MODS GROUP   locks the modifiers MODS (a mask: 1 Shift, 2 Caps
//                     Lock) and the layout group GROUP, as the user's
//                     lock keys and layout switch do: {"locked":..}
//   controls [on|off NAME]  turns the keyboard's accessibility control NAME
//                     (slow, bounce: keys taken only once held, or not
//                     pressed again, for two seconds; sticky: modifiers
//                     latched by a press alone, the whole control turned
//                     off by a modifier pressed with another key) on or
//                     off, as a user who needs it does: {"controls":ENABLED}
//                     (a mask)
//   state             the keyboard's state: {"locked":MODS,"latched":MODS,
//                     "group":GROUP}
//   grab-keyboard     holds the keyboard, as an open menu does; it hears the
//                     keys: {"grab":STATUS}
//   freeze            grabs the pointer with a synchronous keyboard, which
//                     freezes the keyboard: keys wait: {"grab":STATUS}
//   thaw              takes the focus (as "focus") and lets the frozen keys
//                     go: {"thawed":true}
//   ungrab            lets go of the keyboard and pointer: {"ungrabbed":true}
//   grab-key SYM MODS [focus]  a passive grab on the key of keysym SYM (by
//                     name) with the modifiers MODS (a mask, or "any") on
//                     the root window, or on the focus window (any client
//                     may grab keys on any window); it hears the key:
//                     {"grabbed":N}
//   grab-spare N      passive grabs, with any modifiers, on N of the keys
//                     with no symbols or one symbol on every level (spare
//                     keys, and the ones lent to characters), the highest
//                     first; N 0: all of them: {"grabbed":N}
//   ungrab-keys       lets go of its passive grabs: {"grabbed":0}
//   xi-grab DEVICE    holds a keyboard through XInput 2 (DEVICE: master, the
//                     core keyboard; xtest, the device XTest's keys come
//                     from); it hears the keys: {"grab":STATUS}
//   xi-grab-key SYM [xtest]  a passive XInput 2 grab, with any modifiers,
//                     on the key of keysym SYM on the root window, for the
//                     core keyboard or the XTest device; it hears the key:
//                     {"grabbed":N} (N: the modifier sets refused)
//   manager [silent]  a clipboard manager: owns CLIPBOARD_MANAGER, saves
//                     the clipboard's targets when asked (SAVE_TARGETS):
//                     {"saved":[TARGET...]}, and once the clipboard's owner
//                     goes away owns it with what it saved: {"managing":true};
//                     silent: never answers, and says {"asked":true} when
//                     asked to save
//   history           a clipboard history tool: reads the text (UTF8_STRING)
//                     of every new owner of the clipboard: {"seen":TEXT},
//                     and once an owner's client goes away, owns it (at
//                     once, whoever may have taken it meanwhile, stamped
//                     with the time of that end, as a program answering an
//                     event stamps its take: the server refuses it after a
//                     take made later) with the
//                     last text seen, plain (UTF8_STRING alone, no other
//                     target kept): {"reoffered":TEXT}; history all: keeps
//                     every target of each owner (as tools that keep whole
//                     copies do) and re-offers them all; history persist:
//                     a manager keeping every copy alive past its program,
//                     as such managers do: owns the clipboard (now) with the
//                     text of each new owner as soon as it has read it,
//                     plain: {"persisted":TEXT}
//   flip-focus        moves the focus between its window and the window
//                     that had it, 0.2 ms apart, as a hostile client may:
//                     {"flipping":true}; stop-flip stops, the focus left
//                     with that window: {"flipping":false}
//   flip-grab         takes and lets go of the keyboard (an active grab on
//                     its window, as a menu opening and closing does), 0.2 ms
//                     apart, the focus left where it is: {"grabbing":true};
//                     stop-grab stops, the keyboard let go: {"grabbing":false}
//   flip-key-grab [DEVICE]  sets and lets go of a passive grab of every key
//                     with any modifiers on the root window, 0.2 ms apart (a
//                     key pressed while it is set is this client's, as for a
//                     shortcut's grab); DEVICE (master or xtest): through
//                     XInput 2, for that device: {"keyGrabbing":true};
//                     stop-key-grab stops, the grab let go: {"keyGrabbing":false}
//   who-owns          the process of the clipboard's owner, as the server
//                     knows it: {"ownerPid":PID} (0: no owner)
//   paste TARGET      reads the clipboard as TARGET (by name), as a program
//                     pasting does, from this client's window (a manager's
//                     own, when it is one): {"pasted":TEXT} or
//                     {"pasted":null} when the owner gives none
//   flip-lock MASK    locks and unlocks the modifiers MASK (Mod3: 32), 0.2 ms
//                     apart (any client may lock any modifier):
//                     {"lockFlipping":true}; stop-lock stops, unlocked:
//                     {"lockFlipping":false}
//   flip-inside       a window of its own (input only) inside the window
//                     that holds the focus, the pointer over it, made (and
//                     mapped) and destroyed 0.2 ms apart; it hears the keys:
//                     {"insideFlipping":true}; stop-inside: {"insideFlipping":false}
//   flip-unmap        its window mapped (below) with the pointer over it and
//                     the focus window's, and the focus window unmapped, then
//                     mapped and given the focus again, 0.2 ms apart (any
//                     client may map, unmap and focus any window); it hears
//                     the keys: {"unmapFlipping":true}; stop-unmap stops, the
//                     window mapped and focused: {"unmapFlipping":false}
//   xi-grab-focus-in  a passive XInput 2 grab of the core keyboard on the
//                     focus window, set off as that window gets the focus
//                     (XIGrabFocusIn); flip-focus then lets go of the
//                     keyboard each time its own move gave it: {"focusInGrab":N}
//   hold SYM / release SYM  presses (or lets go) the key of keysym SYM
//                     through XTest, as a user holding a modifier does:
//                     {"held":CODE} / {"released":CODE}
//   ping              answers {"pong":true,"fed":BYTES} once every event the
//                     server sent before it was handled (BYTES: what the
//                     endless transfer has sent so far)
// Whenever it loses the clipboard it says {"lost":true}.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

Display* display = nullptr;
Window window = None;
Atom clipboard, targets_atom, utf8, incr, png, manager_atom, save_targets, saved_property;
int fixes_event = 0;

enum class Owner { none, slow, incr, silent, both, manager, forged };
Owner owner = Owner::none;
int delay_ms = 0;
std::string text;
std::vector<Atom> silent_targets;
int watched_left = 0;  // focus-after-keys: presses still to see
int xi_opcode = 0;
Window previous_focus = None;
Time stamped = CurrentTime;
Window remembered = None;  // remember-owner's window

struct Pending {
  XSelectionRequestEvent request;
  clock_type::time_point due;
};
std::deque<Pending> pending;

struct Feed {
  Window requestor;
  Atom property;
};
std::vector<Feed> feeds;
std::size_t fed = 0;

// What the manager saved: target, with its type and bytes (format 8 or 32).
struct Saved {
  Atom type;
  int format;
  std::string bytes;
};
std::map<Atom, Saved> saved;
bool managing = false;
bool silent_manager = false;
bool history = false;
std::string history_text;  // the last text the history tool read
bool flipping = false;
bool history_all = false;
bool history_persist = false;
std::map<Atom, Saved> history_saved;
bool grab_flipping = false;
bool key_grab_flipping = false;
int key_grab_device = 0;                   // the device flip-key-grab grabs through XInput 2 (0: the core grab)
std::vector<Window> grabbed_on;            // windows other than the root with grabs of ours
std::vector<int> xi_grabbed;               // devices held through XInput 2
std::vector<std::pair<int, int>> xi_keys;  // device and key grabbed through XInput 2
bool inside_flipping = false;              // flip-inside: maps and unmaps a window inside the focus window
Window inside_window = None;
Window inside_parent = None;
Window unmap_target = None;  // flip-unmap's window of another client
bool unmap_flipping = false;
int inside_width = 1, inside_height = 1;
unsigned lock_flipping = 0;  // flip-lock's modifiers, while it flips
unsigned lock_mask = 0;
int pointer_x = 0, pointer_y = 0;  // where flip-inside found the pointer, put back by stop-inside
int focus_in_grab = 0;  // xi-grab-focus-in's device: the flip lets go of the keyboard its own focus move took

// The XInput 2 id of the core keyboard, or of the keyboard XTest's keys come from.
int keyboard_device(bool xtest) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  int id = 0;
  for (int i = 0; i < count && id == 0; ++i) {
    std::string name = info[i].name;
    if (xtest ? info[i].use == XISlaveKeyboard && name.find("XTEST") != std::string::npos
              : info[i].use == XIMasterKeyboard)
      id = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  return id;
}

void xi_init() {
  int event = 0, error = 0;
  if (xi_opcode == 0) XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error);
  int major = 2, minor = 2;
  XIQueryVersion(display, &major, &minor);
}

std::string png_data() {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) & 0xff);
  return data;
}

void say(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

int quiet(Display*, XErrorEvent*) { return 0; }

void take_focus() {
  int revert = 0;
  XGetInputFocus(display, &previous_focus, &revert);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  say("{\"focused\":true}");
}

void ensure_window() {
  if (window != None) return;
  window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | PropertyChangeMask);
}

void notify(const XSelectionRequestEvent& request, Atom property) {
  XEvent event{};
  event.xselection.type = SelectionNotify;
  event.xselection.requestor = request.requestor;
  event.xselection.selection = request.selection;
  event.xselection.target = request.target;
  event.xselection.time = request.time;
  event.xselection.property = property;
  XSendEvent(display, request.requestor, False, NoEventMask, &event);
  XFlush(display);
}

void answer(const XSelectionRequestEvent& request) {
  Atom property = request.property == None ? request.target : request.property;
  if (request.target == targets_atom) {
    std::vector<Atom> list = {targets_atom};
    if (owner == Owner::silent) {
      list.insert(list.end(), silent_targets.begin(), silent_targets.end());
    } else if (owner == Owner::manager) {
      for (const auto& [target, data] : saved) list.push_back(target);
    } else {
      list.push_back(utf8);
      if (owner == Owner::both) list.push_back(png);
      if (owner == Owner::forged) list.push_back(XInternAtom(display, "TAMSEL_HOST_TEXT", False));
    }
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    notify(request, property);
    return;
  }
  if (owner == Owner::manager) {
    auto found = saved.find(request.target);
    if (found == saved.end()) {
      notify(request, None);
      return;
    }
    const Saved& data = found->second;
    int units = static_cast<int>(data.format == 32 ? data.bytes.size() / sizeof(long) : data.bytes.size());
    XChangeProperty(display, request.requestor, property, data.type, data.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.bytes.data()), units);
    notify(request, property);
    return;
  }
  if (owner == Owner::both && request.target == png) {
    static const std::string data = png_data();
    XChangeProperty(display, request.requestor, property, png, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    notify(request, property);
    return;
  }
  if (owner == Owner::silent || request.target != utf8) {
    if (owner != Owner::silent) notify(request, None);
    return;
  }
  if (owner == Owner::incr) {
    // The size announced is a lie, as a hostile owner's may be.
    long size = 1L << 30;
    XSelectInput(display, request.requestor, PropertyChangeMask);
    XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    feeds.push_back({request.requestor, property});
    notify(request, property);
    return;
  }
  XChangeProperty(display, request.requestor, property, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  notify(request, property);
}

Bool matches(Display*, XEvent* event, XPointer arg) {
  return (*reinterpret_cast<std::function<bool(const XEvent&)>*>(arg))(*event) ? True : False;
}

// The first event `match` accepts within 5 s, others left queued.
bool wait_event(XEvent& event, std::function<bool(const XEvent&)> match) {
  auto deadline = clock_type::now() + std::chrono::seconds(5);
  while (true) {
    if (XCheckIfEvent(display, &event, matches, reinterpret_cast<XPointer>(&match))) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
  }
}

bool read_property(Window w, Atom property, bool remove, Saved& out) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, w, property, 0, 1 << 24, remove ? True : False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success)
    return false;
  out.type = type;
  out.format = format;
  std::size_t size = format == 32 ? count * sizeof(long) : count * static_cast<std::size_t>(format / 8);
  out.bytes.assign(reinterpret_cast<char*>(data), data ? size : 0);
  if (data) XFree(data);
  return type != None;
}

// The clipboard converted to `target`, through INCR pieces when it comes so.
bool convert(Atom target, Saved& out) {
  XConvertSelection(display, clipboard, target, saved_property, window, CurrentTime);
  XEvent event;
  if (!wait_event(event, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.target == target;
      }))
    return false;
  if (event.xselection.property == None || !read_property(window, saved_property, true, out)) return false;
  if (out.type != incr) return true;
  Saved whole{None, 8, {}};
  while (true) {
    if (!wait_event(event, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == saved_property &&
                 e.xproperty.state == PropertyNewValue;
        }))
      return false;
    Saved piece;
    // A notice of the INCR property itself, read already, finds nothing.
    if (!read_property(window, saved_property, true, piece)) continue;
    if (piece.bytes.empty()) break;
    whole.type = piece.type;
    whole.format = piece.format;
    whole.bytes += piece.bytes;
  }
  out = whole;
  return true;
}

std::string quoted(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::string atom_name(Atom atom) {
  char* raw = XGetAtomName(display, atom);
  std::string name = raw ? raw : "";
  if (raw) XFree(raw);
  return name;
}

// A SAVE_TARGETS request: the targets the requestor names (all the owner
// offers when it names none) read from the clipboard's owner, then the answer.
void save_clipboard(const XSelectionRequestEvent& request) {
  std::vector<Atom> targets;
  Saved listed;
  if (request.property != None && read_property(request.requestor, request.property, false, listed) &&
      listed.format == 32) {
    auto* atoms = reinterpret_cast<const long*>(listed.bytes.data());
    targets.assign(atoms, atoms + listed.bytes.size() / sizeof(long));
  } else if (Saved offered; convert(targets_atom, offered) && offered.format == 32) {
    auto* atoms = reinterpret_cast<const long*>(offered.bytes.data());
    targets.assign(atoms, atoms + offered.bytes.size() / sizeof(long));
  }
  saved.clear();
  std::string names;
  for (Atom target : targets) {
    std::string name = atom_name(target);
    if (name == "TARGETS" || name == "SAVE_TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP") continue;
    Saved data;
    if (!convert(target, data)) continue;
    saved[target] = data;
    names += (names.empty() ? "\"" : ",\"") + name + "\"";
  }
  notify(request, saved.empty() ? None : (request.property == None ? request.target : request.property));
  say("{\"saved\":[" + names + "]}");
}

// The next piece of the endless transfer, each time the reader took the last.
void feed(const XPropertyEvent& event) {
  static const std::string piece(256 * 1024, 'x');
  for (const auto& f : feeds) {
    if (f.requestor != event.window || f.property != event.atom) continue;
    XChangeProperty(display, f.requestor, f.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    XFlush(display);
    fed += piece.size();
    return;
  }
}

void handle(XEvent& event) {
  if (fixes_event != 0 && event.type == fixes_event + XFixesSelectionNotify && history) {
    auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    if (notify.selection != clipboard) return;
    // An owner that has given way already is not asked (the clipboard may be
    // our own by now, and we would wait on ourselves).
    if (notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != window &&
        XGetSelectionOwner(display, clipboard) == notify.owner) {
      Saved data;
      if (convert(utf8, data) && data.format == 8) {
        history_text = data.bytes;
        if (history_all) {
          history_saved.clear();
          if (Saved offered; convert(targets_atom, offered) && offered.format == 32) {
            auto* atoms = reinterpret_cast<const long*>(offered.bytes.data());
            for (std::size_t i = 0; i < offered.bytes.size() / sizeof(long); ++i) {
              auto target = static_cast<Atom>(atoms[i]);
              std::string name = atom_name(target);
              if (name == "TARGETS" || name == "SAVE_TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP") continue;
              if (Saved kept; convert(target, kept)) history_saved[target] = kept;
            }
          }
        }
        say("{\"seen\":\"" + quoted(history_text) + "\"}");
        if (history_persist) {
          text = history_text;
          owner = Owner::slow;
          delay_ms = 0;
          XSetSelectionOwner(display, clipboard, window, CurrentTime);
          XSync(display, False);
          say("{\"persisted\":\"" + quoted(text) + "\"}");
        }
      }
    } else if (notify.subtype != XFixesSetSelectionOwnerNotify && history_all && !history_saved.empty()) {
      saved = history_saved;
      text = history_text;
      owner = Owner::manager;
      XSetSelectionOwner(display, clipboard, window, notify.timestamp);
      XSync(display, False);
      say("{\"reoffered\":\"" + quoted(text) + "\"}");
    } else if (notify.subtype != XFixesSetSelectionOwnerNotify && !history_text.empty()) {
      text = history_text;
      owner = Owner::slow;
      delay_ms = 0;
      XSetSelectionOwner(display, clipboard, window, notify.timestamp);
      XSync(display, False);
      say("{\"reoffered\":\"" + quoted(text) + "\"}");
    }
    return;
  }
  if (fixes_event != 0 && event.type == fixes_event + XFixesSelectionNotify) {
    auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    // The clipboard's owner went away: what was saved of it is served now.
    if (notify.selection == clipboard && !saved.empty() && !managing &&
        (notify.subtype == XFixesSelectionClientCloseNotify || notify.subtype == XFixesSelectionWindowDestroyNotify)) {
      managing = true;
      owner = Owner::manager;
      XSetSelectionOwner(display, clipboard, window, CurrentTime);
      XSync(display, False);
      say("{\"managing\":true}");
    }
    return;
  }
  switch (event.type) {
    case KeyPress: say("{\"key\":" + std::to_string(event.xkey.keycode) + "}"); break;
    case GenericEvent:
      if (event.xcookie.extension == xi_opcode && event.xcookie.evtype == XI_KeyPress &&
          XGetEventData(display, &event.xcookie)) {
        say("{\"key\":" + std::to_string(static_cast<XIDeviceEvent*>(event.xcookie.data)->detail) + "}");
        XFreeEventData(display, &event.xcookie);
        break;
      }
      if (event.xcookie.extension == xi_opcode && event.xcookie.evtype == XI_RawKeyPress && watched_left > 0 &&
          --watched_left == 0)
        take_focus();
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard) {
        owner = Owner::none;
        say("{\"lost\":true}");
      }
      break;
    case SelectionRequest:
      if (event.xselectionrequest.selection == manager_atom) {
        if (silent_manager) {
          if (event.xselectionrequest.target == save_targets) say("{\"asked\":true}");
          break;
        }
        if (event.xselectionrequest.target == save_targets) {
          save_clipboard(event.xselectionrequest);
        } else if (event.xselectionrequest.target == targets_atom) {
          Atom list[] = {targets_atom, save_targets};
          XChangeProperty(display, event.xselectionrequest.requestor, event.xselectionrequest.property, XA_ATOM, 32,
                          PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
          notify(event.xselectionrequest, event.xselectionrequest.property);
        } else {
          notify(event.xselectionrequest, None);
        }
        break;
      }
      if (owner == Owner::none) break;
      pending.push_back({event.xselectionrequest, clock_type::now() + std::chrono::milliseconds(delay_ms)});
      break;
    case PropertyNotify:
      if (event.xproperty.state == PropertyDelete) feed(event.xproperty);
      break;
    default: break;
  }
}

// Sets (or lets go of) the passive grab of every key with any modifiers on
// the root window that flip-key-grab flips: a core grab, or one through
// XInput 2 for key_grab_device.
void flip_key_grab(bool set) {
  Window root = DefaultRootWindow(display);
  if (key_grab_device == 0) {
    if (set)
      XGrabKey(display, AnyKey, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(display, AnyKey, AnyModifier, root);
    return;
  }
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  if (!set) {
    XIUngrabKeycode(display, key_grab_device, XIAnyKeycode, root, 1, &modifiers);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask{key_grab_device, sizeof bits, bits};
  XIGrabKeycode(display, key_grab_device, XIAnyKeycode, root, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1,
                &modifiers);
}

void command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "window") {
    long pid = getpid();
    words >> pid;
    ensure_window();
    Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    XChangeProperty(display, window, wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                    1);
    XMapWindow(display, window);
    XSync(display, False);
    say("{\"window\":" + std::to_string(window) + ",\"pid\":" + std::to_string(getpid()) + "}");
  } else if (verb == "focus") {
    take_focus();
  } else if (verb == "inside-focus") {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, focus, &attributes);
    Window inner = XCreateSimpleWindow(display, focus, 0, 0, std::max(attributes.width, 1),
                                       std::max(attributes.height, 1), 0, 0, 0);
    XSelectInput(display, inner, KeyPressMask);
    XMapRaised(display, inner);
    XWarpPointer(display, None, inner, 0, 0, 0, 0, 5, 5);
    XSync(display, False);
    say("{\"inside\":" + std::to_string(inner) + "}");
  } else if (verb == "stamp") {
    ensure_window();
    XMapWindow(display, window);
    Atom noted = XInternAtom(display, "X_PEER_STAMP", False);
    XChangeProperty(display, window, noted, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    stamped = event.xproperty.time;
    say("{\"stamped\":" + std::to_string(stamped) + "}");
  } else if (verb == "focus-stamped") {
    int before = 0;
    XGetInputFocus(display, &previous_focus, &before);
    XSetInputFocus(display, window, RevertToParent, stamped);
    XSync(display, False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    say(std::string("{\"focusedStamped\":") + (focus == window ? "true" : "false") + "}");
  } else if (verb == "return-focus") {
    XSetInputFocus(display, previous_focus, RevertToParent, CurrentTime);
    XSync(display, False);
    say("{\"returned\":true}");
  } else if (verb == "ping") {
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    say("{\"pong\":true,\"fed\":" + std::to_string(fed) + "}");
  } else if (verb == "focus-after-keys") {
    words >> watched_left;
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    say("{\"armed\":true}");
  } else if (verb == "lock") {
    unsigned mods = 0, group = 0;
    words >> mods >> group;
    XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, mods);
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    say("{\"locked\":" + std::to_string(mods) + "}");
  } else if (verb == "controls") {
    std::string turn, name;
    words >> turn >> name;
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    XkbGetControls(display, XkbAllControlsMask, keyboard);
    unsigned which = name == "slow"     ? XkbSlowKeysMask
                     : name == "bounce" ? XkbBounceKeysMask
                     : name == "sticky" ? XkbStickyKeysMask
                                        : 0;
    if (which != 0) {
      keyboard->ctrls->slow_keys_delay = keyboard->ctrls->debounce_delay = 2000;
      keyboard->ctrls->ax_options |= XkbAX_TwoKeysMask;
      if (turn == "on")
        keyboard->ctrls->enabled_ctrls |= which;
      else
        keyboard->ctrls->enabled_ctrls &= ~which;
      XkbSetControls(
          display,
          XkbControlsEnabledMask | XkbSlowKeysMask | XkbBounceKeysMask | XkbStickyKeysMask | XkbAccessXKeysMask,
          keyboard);
      XkbGetControls(display, XkbAllControlsMask, keyboard);
    }
    say("{\"controls\":" + std::to_string(keyboard->ctrls->enabled_ctrls) + "}");
    XkbFreeKeyboard(keyboard, 0, True);
  } else if (verb == "state") {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    say("{\"locked\":" + std::to_string(state.locked_mods) + ",\"latched\":" + std::to_string(state.latched_mods) +
        ",\"group\":" + std::to_string(state.group) + "}");
  } else if (verb == "grab-keyboard" || verb == "freeze") {
    ensure_window();
    XMapRaised(display, window);
    XSync(display, False);
    int status = verb == "freeze" ? XGrabPointer(display, window, False, ButtonPressMask, GrabModeAsync, GrabModeSync,
                                                 None, None, CurrentTime)
                                  : XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display, False);
    say("{\"grab\":" + std::to_string(status) + "}");
  } else if (verb == "thaw") {
    take_focus();
    XAllowEvents(display, AsyncKeyboard, CurrentTime);
    XSync(display, False);
    say("{\"thawed\":true}");
  } else if (verb == "xi-grab") {
    std::string which;
    words >> which;
    xi_init();
    ensure_window();
    XMapRaised(display, window);
    int device = keyboard_device(which == "xtest");
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{device, sizeof bits, bits};
    int status =
        XIGrabDevice(display, device, window, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    if (status == GrabSuccess) xi_grabbed.push_back(device);
    XSync(display, False);
    say("{\"grab\":" + std::to_string(device == 0 ? -1 : status) + "}");
  } else if (verb == "xi-grab-key") {
    std::string symbol, which;
    words >> symbol >> which;
    xi_init();
    int device = keyboard_device(which == "xtest");
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(symbol.c_str()));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask mask{device, sizeof bits, bits};
    XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
    int refused = XIGrabKeycode(display, device, code, DefaultRootWindow(display), XIGrabModeAsync, XIGrabModeAsync,
                                False, &mask, 1, &modifiers);
    xi_keys.emplace_back(device, code);
    XSync(display, False);
    say("{\"grabbed\":" + std::to_string(device == 0 || code == 0 ? -1 : refused) + "}");
  } else if (verb == "ungrab") {
    for (int device : xi_grabbed) XIUngrabDevice(display, device, CurrentTime);
    xi_grabbed.clear();
    XUngrabKeyboard(display, CurrentTime);
    XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    say("{\"ungrabbed\":true}");
  } else if (verb == "grab-key") {
    std::string symbol, mods;
    words >> symbol >> mods;
    std::string where;
    words >> where;
    KeyCode code = symbol == "any" ? AnyKey : XKeysymToKeycode(display, XStringToKeysym(symbol.c_str()));
    unsigned mask = mods == "any" ? AnyModifier : static_cast<unsigned>(std::stoul(mods));
    Window on = DefaultRootWindow(display);
    int revert = 0;
    if (where == "focus") XGetInputFocus(display, &on, &revert);
    XGrabKey(display, code, mask, on, False, GrabModeAsync, GrabModeAsync);
    grabbed_on.push_back(on);
    XSync(display, False);
    say("{\"grabbed\":1}");
  } else if (verb == "grab-spare") {
    int wanted = 0;
    words >> wanted;
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per);
    int grabbed = 0;
    for (int code = high; code >= low && (wanted == 0 || grabbed < wanted); --code) {
      KeySym* row = map + (code - low) * per;
      bool rest_empty = true;
      for (int column = 2; column < per; ++column) rest_empty = rest_empty && row[column] == NoSymbol;
      bool spare = rest_empty && (per < 2 || row[0] == row[1]);
      if (!spare) continue;
      XGrabKey(display, code, AnyModifier, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
      ++grabbed;
    }
    XFree(map);
    XSync(display, False);
    say("{\"grabbed\":" + std::to_string(grabbed) + "}");
  } else if (verb == "ungrab-keys") {
    XUngrabKey(display, AnyKey, AnyModifier, DefaultRootWindow(display));
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    for (const auto& [device, code] : xi_keys)
      XIUngrabKeycode(display, device, code, DefaultRootWindow(display), 1, &any);
    xi_keys.clear();
    for (Window on : grabbed_on) XUngrabKey(display, AnyKey, AnyModifier, on);
    grabbed_on.clear();
    XSync(display, False);
    say("{\"grabbed\":0}");
  } else if (verb == "manager") {
    std::string mode;
    words >> mode;
    silent_manager = mode == "silent";
    ensure_window();
    XSetSelectionOwner(display, manager_atom, window, CurrentTime);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard,
                               XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask);
    XSync(display, False);
    say(std::string("{\"manager\":") + (XGetSelectionOwner(display, manager_atom) == window ? "true" : "false") + "}");
  } else if (verb == "history") {
    history = true;
    std::string mode;
    words >> mode;
    history_all = mode == "all";
    history_persist = mode == "persist";
    ensure_window();
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display, False);
    say("{\"history\":true}");
  } else if (verb == "flip-focus" || verb == "stop-flip") {
    flipping = verb == "flip-focus";
    if (flipping) {
      ensure_window();
      XMapWindow(display, window);
      int revert = 0;
      XGetInputFocus(display, &previous_focus, &revert);
    } else {
      XSetInputFocus(display, previous_focus, RevertToParent, CurrentTime);
    }
    XSync(display, False);
    say(std::string("{\"flipping\":") + (flipping ? "true" : "false") + "}");
  } else if (verb == "flip-grab" || verb == "stop-grab") {
    grab_flipping = verb == "flip-grab";
    ensure_window();
    XMapWindow(display, window);
    if (!grab_flipping) XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    say(std::string("{\"grabbing\":") + (grab_flipping ? "true" : "false") + "}");
  } else if (verb == "flip-key-grab" || verb == "stop-key-grab") {
    key_grab_flipping = verb == "flip-key-grab";
    if (key_grab_flipping) {
      std::string which;
      words >> which;
      key_grab_device = 0;
      if (!which.empty()) {
        xi_init();
        key_grab_device = keyboard_device(which == "xtest");
      }
    }
    if (!key_grab_flipping) flip_key_grab(false);
    XSync(display, False);
    say(std::string("{\"keyGrabbing\":") + (key_grab_flipping ? "true" : "false") + "}");
  } else if (verb == "flip-lock" || verb == "stop-lock") {
    lock_flipping = 0;
    if (verb == "flip-lock") {
      std::string mask;
      words >> mask;
      lock_flipping = static_cast<unsigned>(std::stoul(mask));
    } else {
      XkbLockModifiers(display, XkbUseCoreKbd, lock_mask, 0);
    }
    if (lock_flipping != 0) lock_mask = lock_flipping;
    XSync(display, False);
    say(std::string("{\"lockFlipping\":") + (lock_flipping != 0 ? "true" : "false") + "}");
  } else if (verb == "flip-inside" || verb == "stop-inside") {
    inside_flipping = verb == "flip-inside";
    if (inside_flipping) {
      int revert = 0;
      XGetInputFocus(display, &inside_parent, &revert);
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, inside_parent, &attributes);
      inside_width = std::max(attributes.width, 1);
      inside_height = std::max(attributes.height, 1);
      Window root = None, child = None;
      int x = 0, y = 0;
      unsigned int buttons = 0;
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &pointer_x, &pointer_y, &x, &y, &buttons);
      XWarpPointer(display, None, inside_parent, 0, 0, 0, 0, 5, 5);
    } else {
      if (inside_window != None) XDestroyWindow(display, inside_window);
      inside_window = None;
      XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, pointer_x, pointer_y);
    }
    XSync(display, False);
    say(std::string("{\"insideFlipping\":") + (inside_flipping ? "true" : "false") + "}");
  } else if (verb == "flip-unmap" || verb == "stop-unmap") {
    unmap_flipping = verb == "flip-unmap";
    if (unmap_flipping) {
      int revert = 0;
      XGetInputFocus(display, &unmap_target, &revert);
      ensure_window();
      XMapWindow(display, window);
      XLowerWindow(display, window);
      XWarpPointer(display, None, window, 0, 0, 0, 0, 5, 5);
    } else {
      XMapWindow(display, unmap_target);
      XSetInputFocus(display, unmap_target, RevertToParent, CurrentTime);
    }
    XSync(display, False);
    say(std::string("{\"unmapFlipping\":") + (unmap_flipping ? "true" : "false") + "}");
  } else if (verb == "xi-grab-focus-in") {
    xi_init();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    int device = keyboard_device(false);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask mask{device, sizeof bits, bits};
    XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
    int refused = XIGrabFocusIn(display, device, focus, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &modifiers);
    focus_in_grab = device;
    XSync(display, False);
    say("{\"focusInGrab\":" + std::to_string(refused) + "}");
  } else if (verb == "paste") {
    std::string name;
    words >> name;
    ensure_window();
    Saved data;
    if (!convert(XInternAtom(display, name.c_str(), False), data)) {
      say("{\"pasted\":null}");
      return;
    }
    say("{\"pasted\":\"" + quoted(data.bytes) + "\"}");
  } else if (verb == "hold" || verb == "release") {
    std::string symbol;
    words >> symbol;
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(symbol.c_str()));
    XTestFakeKeyEvent(display, code, verb == "hold", CurrentTime);
    XSync(display, False);
    say("{\"" + std::string(verb == "hold" ? "held" : "released") + "\":" + std::to_string(code) + "}");
  } else if (verb == "remember-owner") {
    remembered = XGetSelectionOwner(display, clipboard);
    say("{\"remembered\":" + std::to_string(remembered) + "}");
  } else if (verb == "who-owns") {
    Window owner_window = XGetSelectionOwner(display, clipboard);
    long pid = 0;
    if (owner_window != None) {
      XResClientIdSpec spec{owner_window, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* values = nullptr;
      if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i)
          if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
        XResClientIdsDestroy(count, values);
      }
    }
    say("{\"ownerPid\":" + std::to_string(pid) + "}");
  } else if (verb == "own") {
    std::string kind;
    words >> kind;
    delay_ms = 0;
    if (kind == "slow") {
      words >> delay_ms;
      std::getline(words >> std::ws, text);
      owner = Owner::slow;
    } else if (kind == "incr") {
      owner = Owner::incr;
    } else if (kind == "both") {
      std::getline(words >> std::ws, text);
      owner = Owner::both;
    } else if (kind == "forged") {
      std::getline(words >> std::ws, text);
      owner = Owner::forged;
      ensure_window();
      // Any client may write any property on its own window: the one a host marks its window with.
      unsigned long pid = static_cast<unsigned long>(::getpid());
      XChangeProperty(display, window, XInternAtom(display, "TAMSEL_HOST", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    } else if (kind == "borrowed") {
      std::getline(words >> std::ws, text);
      owner = Owner::forged;
      ensure_window();
      XSetSelectionOwner(display, clipboard, remembered, CurrentTime);
      XSync(display, False);
      say(std::string("{\"owner\":") +
          (remembered != None && XGetSelectionOwner(display, clipboard) == remembered ? "true" : "false") + "}");
      return;
    } else if (kind == "exec") {
      std::string program;
      words >> program;
      std::getline(words >> std::ws, text);
      owner = Owner::forged;
      ensure_window();
      unsigned long pid = static_cast<unsigned long>(::getpid());
      XChangeProperty(display, window, XInternAtom(display, "TAMSEL_HOST", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      XSetSelectionOwner(display, clipboard, window, CurrentTime);
      XSync(display, False);
      bool owns = XGetSelectionOwner(display, clipboard) == window;
      std::cout.flush();
      pid_t parent = ::getpid();
      pid_t child = ::fork();
      if (child < 0) {
        say("{\"owner\":false}");
        return;
      }
      if (child > 0) {
        // The process the server knows runs PROGRAM; the connection stays with the child.
        ::execl(program.c_str(), program.c_str(), "-e", "setInterval(() => {}, 1000000)", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      say(std::string("{\"owner\":") + (owns ? "true" : "false") + "}");
      return;
    } else if (kind == "silent") {
      int count = 0;
      words >> count;
      silent_targets.clear();
      for (int i = 0; i < count; ++i)
        silent_targets.push_back(XInternAtom(display, ("application/x-silent-" + std::to_string(i)).c_str(), False));
      owner = Owner::silent;
    } else {
      return;
    }
    ensure_window();
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    say(std::string("{\"owner\":") + (XGetSelectionOwner(display, clipboard) == window ? "true" : "false") + "}");
  }
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_peer: no display\n");
    return 1;
  }
  XSetErrorHandler(quiet);
  clipboard = XInternAtom(display, "CLIPBOARD", False);
  targets_atom = XInternAtom(display, "TARGETS", False);
  utf8 = XInternAtom(display, "UTF8_STRING", False);
  incr = XInternAtom(display, "INCR", False);
  png = XInternAtom(display, "image/png", False);
  manager_atom = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  save_targets = XInternAtom(display, "SAVE_TARGETS", False);
  saved_property = XInternAtom(display, "PEER_SAVED", False);
  int fixes_error = 0;
  if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) fixes_event = 0;
  std::string input;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    auto now = clock_type::now();
    while (!pending.empty() && pending.front().due <= now) {
      answer(pending.front().request);
      pending.pop_front();
    }
    int timeout = -1;
    if (flipping) {
      static bool ours = false;
      ours = !ours;
      XSetInputFocus(display, ours ? window : previous_focus, RevertToParent, CurrentTime);
      // Our own move back set off our focus-in grab: let it go, for the next move (another's) to set it off.
      if (focus_in_grab != 0 && !ours) XIUngrabDevice(display, focus_in_grab, CurrentTime);
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    if (grab_flipping) {
      static bool held = false;
      held = !held;
      if (held)
        XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      else
        XUngrabKeyboard(display, CurrentTime);
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    if (lock_flipping != 0) {
      static bool locked = false;
      locked = !locked;
      XkbLockModifiers(display, XkbUseCoreKbd, lock_flipping, locked ? lock_flipping : 0);
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    if (unmap_flipping) {
      static bool shown = true;
      shown = !shown;
      if (shown) {
        XMapWindow(display, unmap_target);
        XSync(display, False);
        XSetInputFocus(display, unmap_target, RevertToParent, CurrentTime);
      } else {
        XUnmapWindow(display, unmap_target);
      }
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    if (inside_flipping) {
      if (inside_window == None) {
        XSetWindowAttributes set{};
        set.event_mask = KeyPressMask;
        inside_window = XCreateWindow(display, inside_parent, 0, 0, inside_width, inside_height, 0, 0, InputOnly,
                                      CopyFromParent, CWEventMask, &set);
        XMapRaised(display, inside_window);
      } else {
        XDestroyWindow(display, inside_window);
        inside_window = None;
      }
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    if (key_grab_flipping) {
      static bool held = false;
      held = !held;
      flip_key_grab(held);
      XFlush(display);
      timeout = 0;
      ::usleep(200);
    }
    // Answering may have read events into Xlib's queue, where poll cannot see them.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) continue;
    if (!pending.empty())
      timeout = std::max(
          0, static_cast<int>(
                 std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - clock_type::now()).count()));
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        command(input.substr(0, end));
        input.erase(0, end + 1);
      }
    }
  }
}
