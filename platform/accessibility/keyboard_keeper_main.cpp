// tamsel-keyboard-keeper: puts the user's keyboard locks, group and
// controls back should the host that set them aside for its keys end
// before its own putting back was served (platform/accessibility/
// keyboard_keeper.hpp). Started by the desktop at its first post that sets
// anything aside, with the display's name as its one argument; it leaves
// its starter's process tree at once, and ends with its channel or at
// SIGTERM or SIGHUP, after putting back what it holds.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include "platform/accessibility/keyboard_keeper.hpp"

namespace {

// Errors of a request the server refuses (a control it lacks) are no reason
// to end before the rest is put back; Xlib's default handler would.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// As the host's own putting back does, controls first: turning sticky keys
// on again may clear the locks. The connection is made only now: the server
// sets up no connection while a client holds it, as the host does while it
// waits for our word, so one made earlier could keep us from giving it.
// Now the host has ended (the server let go of it with its connection), or
// we are told to end and it waits for nothing of ours.
void putBack(const char* name, const std::optional<keyboard_keeper::Held>& held) {
  if (!held) return;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return;
  if (held->controls != 0) XkbChangeEnabledControls(display, XkbUseCoreKbd, held->controls, held->controls);
  if (held->locks) {
    XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, held->lockedMods);
    XkbLockGroup(display, XkbUseCoreKbd, held->lockedGroup);
    XkbLatchModifiers(display, XkbUseCoreKbd, 0xFF, held->latchedMods);
    XkbLatchGroup(display, XkbUseCoreKbd, held->latchedGroup);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

// Runs until the channel ends, a line it does not know comes, or SIGTERM or
// SIGHUP: then puts back what it holds.
int keep(const char* name) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0) return 1;
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) return 1;
  // Xlib writes to a server that may have gone.
  std::signal(SIGPIPE, SIG_IGN);
  XSetErrorHandler(ignoreErrors);
  std::optional<keyboard_keeper::Held> held;
  std::string input;
  int code = 0;
  for (bool running = true; running;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    for (auto end = input.find('\n'); running && end != std::string::npos; end = input.find('\n')) {
      std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      if (line == "done") {
        held.reset();
      } else if (auto told = keyboard_keeper::decode(line)) {
        // Held only once the host has our word: a host that gave up on a
        // late word has set nothing aside, and the state it told of may have
        // changed since (the user's own Caps Lock), so it is not put back.
        running = ::send(STDOUT_FILENO, "held\n", 5, MSG_NOSIGNAL) == 5;
        if (running) held = told;
      } else {
        running = false;
        code = 1;
      }
    }
    if (input.size() >= keyboard_keeper::kLineLimit) running = false, code = 1;
  }
  putBack(name, held);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Out of the starter's process tree: it waits for this first process
  // only, which ends at once.
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) ::_exit(0);
  return keep(argv[1]);
}
