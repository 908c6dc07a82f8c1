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
//   return-focus      gives the focus back to the window that had it before
//                     this client took it (with the server's time: a
//                     program asking for it with the time of its last
//                     event would be refused): {"returned":true}
//   inside-focus      a window of its own inside the window that holds the
//                     focus (any client may make one in any window), with
//                     the pointer in it, so that keys for the focus window
//                     would be its own; it hears key presses: {"inside":ID}
//   ping              answers {"pong":true,"fed":BYTES} once every event the
//                     server sent before it was handled (BYTES: what the
//                     endless transfer has sent so far)
// Whenever it loses the clipboard it says {"lost":true}.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

Display* display = nullptr;
Window window = None;
Atom clipboard, targets_atom, utf8, incr;

enum class Owner { none, slow, incr, silent };
Owner owner = Owner::none;
int delay_ms = 0;
std::string text;
std::vector<Atom> silent_targets;
int watched_left = 0;  // focus-after-keys: presses still to see
int xi_opcode = 0;
Window previous_focus = None;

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
    } else {
      list.push_back(utf8);
    }
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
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
  switch (event.type) {
    case KeyPress: say("{\"key\":" + std::to_string(event.xkey.keycode) + "}"); break;
    case GenericEvent:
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
      if (owner == Owner::none) break;
      pending.push_back({event.xselectionrequest, clock_type::now() + std::chrono::milliseconds(delay_ms)});
      break;
    case PropertyNotify:
      if (event.xproperty.state == PropertyDelete) feed(event.xproperty);
      break;
    default: break;
  }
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
