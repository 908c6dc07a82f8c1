#include "platform/seatbelt/held_names.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/seatbelt/beside.hpp"

namespace seatbelt {
namespace {

using file::UniqueFd;

constexpr std::chrono::milliseconds kLinger{250};
// How long a start waits for another sandbox's keeper to remove a name
// (an empty directory: a moment), in turns of kLockTurn.
constexpr std::chrono::milliseconds kKeepersRemoval{100};
constexpr std::chrono::milliseconds kLockTurn{5};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `entry` is still what `name` in `parent` names.
bool still_named(const HeldEntry& e) {
  struct stat a {
  }, b{};
  return fstat(e.entry.get(), &a) == 0 && fstatat(e.parent.get(), e.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(a, b);
}

}  // namespace

// `path` opened where it lies now, without following a symbolic link on
// the way below its top folder (the system's own links there, `/bin` to
// `/usr/bin`, are root's), a final link included: every mount is made on
// this descriptor, so a link that another sandbox's command swaps in on the
// way while the start runs (an exchange of a folder and a link) cannot send
// a writable root, or the protection of one, to another place. Fails with
// ELOOP where a link is on the way.
common::Result<UniqueFd> open_unfollowed(const std::string& path) {
  const auto slash = path.find('/', 1);
  const std::string top = path.substr(0, slash);
  UniqueFd at(open(top.c_str(), O_PATH | O_CLOEXEC));
  if (!at) return common::os_error(errno).context("opening " + top);
  if (slash == std::string::npos || slash + 1 == path.size()) return at;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(syscall(SYS_openat2, at.get(), path.c_str() + slash + 1, &how, sizeof how)));
  if (!fd) return common::os_error(errno).context("opening " + path);
  return fd;
}

namespace {

std::optional<HeldEntry> hold_one(const std::string& path, bool may_make) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  HeldEntry e;
  e.name = path.substr(slash + 1);
  if (e.name == "." || e.name == ".." || e.name.size() > NAME_MAX) return std::nullopt;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  // Not through a link on the way (one another sandbox's process swapped
  // in would have the name made elsewhere): such a name is not held.
  auto parent = open_unfollowed(dir);
  struct stat folder {};
  if (!parent || fstat(parent->get(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
  e.parent = std::move(*parent);
  // A few turns at most: each one that fails lost a race with another
  // sandbox making or removing the same name.
  for (int turn = 0; turn < 4; ++turn) {
    const char* name = e.name.c_str();
    bool made = false;
    struct stat st {};
    if (fstatat(e.parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !may_make) return std::nullopt;
      if (mkdirat(e.parent.get(), name, 0755) != 0) {
        if (errno == EEXIST) continue;
        return std::nullopt;
      }
      made = true;
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return std::nullopt;  // a link leads elsewhere; the supervisor decides what it is for
    }
    // Another user's entry (their own, or one their sandbox made) is held
    // as it is, its lock shared like ours: what another user made in /tmp
    // never decides how this user's sandbox runs.
    auto undo = [&] {
      if (made) unlinkat(e.parent.get(), name, AT_REMOVEDIR);
    };
    e.entry.reset(openat(e.parent.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!e.entry) {
      const int cause = errno;
      undo();
      if (cause == ENOENT || cause == ELOOP) continue;
      return std::nullopt;
    }
    if (fstat(e.entry.get(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) ||
        (made && st.st_uid != geteuid())) {
      undo();
      return std::nullopt;
    }
    if (made && fsetxattr(e.entry.get(), kMadeForSandbox, "1", 1, XATTR_CREATE) != 0) {
      undo();
      return std::nullopt;
    }
    // An exclusive lock is only ever held by a keeper about to remove the
    // entry, which takes a moment: it is waited for (then the name is made
    // anew), and only past kKeepersRemoval does the run go on with every
    // name decided.
    bool locked = false;
    for (auto waited = std::chrono::milliseconds(0); !locked && waited <= kKeepersRemoval; waited += kLockTurn) {
      locked = flock(e.entry.get(), LOCK_SH | LOCK_NB) == 0;
      if (!locked && errno != EWOULDBLOCK) break;
      if (!locked) poll(nullptr, 0, static_cast<int>(kLockTurn.count()));
    }
    if (!locked) {
      undo();
      return std::nullopt;
    }
    if (still_named(e)) return e;
    e.entry.reset();  // removed meanwhile: the next turn makes it anew
  }
  return std::nullopt;
}

// Waits for the end of what `fd` is: only that wakes this (data arriving
// signals readability, which is not asked for), so that nothing sent here
// makes the sender wake another processor. A process's descriptor ends by
// becoming readable.
void wait_for_end(int fd, short events = 0) {
  pollfd p{fd, events, 0};
  while (!(p.revents & (events | POLLHUP | POLLERR | POLLNVAL)))
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
}

[[noreturn]] void keeper_main(int channel, pid_t command, const std::vector<std::string>& names) {
  // Out of the caller's session and process group: what is sent to them
  // (a terminal's interrupt, a group's kill) is meant for the command. Named
  // apart from the program it was forked from, so that whoever stops that
  // by name does not stop this too.
  setsid();
  prctl(PR_SET_NAME, "name-keeper", 0, 0, 0);
  UniqueFd command_fd(static_cast<int>(syscall(SYS_pidfd_open, command, 0)));
  std::vector<HeldEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back(
        HeldEntry{UniqueFd(4 + 2 * static_cast<int>(i)), UniqueFd(5 + 2 * static_cast<int>(i)), names[i]});
  // The listener comes before the other end closes (or never, when the
  // sandbox was not finished).
  wait_for_end(channel);
  char kind = 0;
  int fd = -1;
  receive_with_fd(channel, &kind, 1, fd);
  UniqueFd listener(fd);
  close(channel);
  if (listener) {
    wait_for_end(listener.get());
  } else if (kind == 'L') {
    // Sent but not received (something outside took this process's room for
    // descriptors): the sandbox runs, and the command's end is the best
    // sign of its end left.
    if (!command_fd) _exit(1);  // removes nothing: the next sandbox on these roots will
    wait_for_end(command_fd.get(), POLLIN);
  }
  // Commands often run one right after another: the next sandbox then finds
  // the names still there and holds them in turn, instead of each making
  // and removing them anew (on some file systems removing a directory costs
  // far more than making it). So the keeper of the last sandbox that holds
  // them lets go a moment later; one whose names another sandbox holds
  // leaves them to that one's keeper at once.
  if (!entries.empty() && std::all_of(entries.begin(), entries.end(), [](const HeldEntry& e) {
        return flock(e.entry.get(), LOCK_EX | LOCK_NB) == 0 && flock(e.entry.get(), LOCK_SH | LOCK_NB) == 0;
      }))
    poll(nullptr, 0, kLinger.count());
  release_names(entries);
  _exit(0);
}

}  // namespace

std::optional<std::vector<HeldEntry>> hold_names(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& made) {
  std::vector<HeldEntry> held;
  for (const auto& p : paths) {
    auto e = hold_one(p, std::find(made.begin(), made.end(), p) != made.end());
    if (!e) {
      release_names(held);
      return std::nullopt;
    }
    held.push_back(std::move(*e));
  }
  return held;
}

void release_names(std::vector<HeldEntry>& entries) {
  for (auto& e : entries) {
    const int fd = e.entry.get();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // another sandbox still counts on it
    if (fgetxattr(fd, kMadeForSandbox, nullptr, 0) < 0) continue;
    if (!still_named(e)) continue;
    if (unlinkat(e.parent.get(), e.name.c_str(), AT_REMOVEDIR) != 0 && (errno == ENOTEMPTY || errno == EEXIST))
      fremovexattr(fd, kMadeForSandbox);  // filled from outside meanwhile: someone's own now
  }
  entries.clear();
}

common::Result<UniqueFd> start_name_keeper(std::vector<HeldEntry> entries) {
  std::vector<int> keep;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    keep.insert(keep.end(), {e.parent.get(), e.entry.get()});
    names.push_back(e.name);
  }
  auto keeper = start_beside(
      SOCK_SEQPACKET, [&](int channel, pid_t command) { keeper_main(channel, command, names); }, "the name keeper",
      keep);
  if (!keeper) {
    release_names(entries);
    return std::move(keeper).error();
  }
  return UniqueFd(keeper->channel);
}

bool hand_listener_to_keeper(int channel, int listener) { return send_with_fd(channel, "L", 1, listener); }

}  // namespace seatbelt
