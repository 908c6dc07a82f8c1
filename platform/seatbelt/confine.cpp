#include "platform/seatbelt/confine.hpp"

#include "platform/process_info/process_info.hpp"
#include "platform/seatbelt/beside.hpp"
#include "platform/seatbelt/ender.hpp"
#include "platform/seatbelt/held_names.hpp"
#include "platform/seatbelt/shares.hpp"
#include "platform/seatbelt/supervisor.hpp"
#include "platform/seatbelt/sys_error.hpp"
#include "platform/seatbelt/udp_receiver.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file/unique_fd.hpp"

namespace seatbelt {
namespace {

// ---- Landlock, declared here: the distribution's headers stop at an older
// interface, while the running kernel is asked for its own version. ----------

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;    // ABI 5
constexpr std::uint64_t kScopeSignal = 1ULL << 1;  // ABI 6

constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr std::uint64_t kReadRights = kExecute | kReadFile | kReadDir;
constexpr std::uint64_t kDirWriteRights =
    kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

std::uint64_t handled_fs_for(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

class Ruleset {
 public:
  Ruleset(int fd, std::uint64_t handled) : fd_(fd), handled_(handled) {}
  ~Ruleset() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Grants `rights` beneath `path`; a path that does not exist is skipped.
  // Rights that make no sense on a file are dropped for files.
  common::Status allow(const std::string& path, std::uint64_t rights, bool follow = true) {
    file::UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return {};
      return sys_error("opening " + path);
    }
    return allow_at(fd.get(), path, rights);
  }

  // The same, beneath `fd`, a place already opened; a link itself is skipped.
  common::Status allow_at(int fd, const std::string& path, std::uint64_t rights) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return sys_error("looking at " + path);
    if (S_ISLNK(st.st_mode)) return {};
    if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneathAttr attr{rights & handled_, fd};
    long rc = attr.allowed_access ? syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &attr, 0) : 0;
    if (rc != 0) return sys_error("adding a filesystem rule for " + path);
    return {};
  }

 private:
  int fd_;
  std::uint64_t handled_;
};

bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Landlock only adds rights down a tree. A tree with holes in it is granted
// piece by piece: the directories on the way to a hole get what a directory
// needs, every sibling subtree the full rights, the hole nothing.
constexpr std::size_t kMaxWalk = 200000;

common::Result<std::optional<file::UniqueFd>> open_planned(const std::string& p, const ConfinementPlan& plan);

// Whether the hole `x`, below the folder `at` (spelled `path`), lies there:
// looked up from the folder's own descriptor, no link followed. Only a
// lookup that finds nothing on the way says no. A link on the way (one
// swapped in while the start runs, which would let a look by path see the
// hole absent and the whole tree be granted, the hole with it once the
// folder is back) or any other failure counts as there: the walk around
// the hole then grants less, never more.
bool hole_present(int at, const std::string& path, const std::string& x) {
  const std::string rest = path == "/" ? x.substr(1) : x.substr(path.size() + 1);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  file::UniqueFd fd(static_cast<int>(syscall(SYS_openat2, at, rest.c_str(), &how, sizeof how)));
  return fd || (errno != ENOENT && errno != ENOTDIR);
}

// The tree at `at` (spelled `path`) granted around its holes, walked on
// descriptors: each entry is opened from its folder's descriptor without
// following a link, and a link is neither granted nor walked. A walk by
// path would follow a link that another process exchanged for a folder on
// the way while the start runs, and grant what it leads to (a denied path
// included) under the tree's name.
common::Status allow_tree_at(Ruleset& rs, int at, const std::string& path, const std::vector<std::string>& excluded,
                             std::uint64_t rights, std::size_t& walked) {
  bool hole_below = false;
  for (const auto& x : excluded) {
    if (x == path) return {};
    if (below(x, path) && hole_present(at, path, x)) hole_below = true;
  }
  if (!hole_below) return rs.allow_at(at, path, rights);
  if (auto s = rs.allow_at(at, path, rights & ~kFileRights); !s) return s;
  file::UniqueFd listed(openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return {};
  DIR* dir = fdopendir(listed.get());
  if (!dir) return {};
  (void)listed.release();
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
    if (++walked > kMaxWalk) {
      closedir(dir);
      return common::Error(fmt::format("too many entries to confine around the denied paths under {}", path));
    }
  }
  closedir(dir);
  for (const auto& name : names) {
    const std::string child_path = path == "/" ? "/" + name : path + "/" + name;
    file::UniqueFd child(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) continue;
      return sys_error("opening " + child_path);
    }
    struct stat st {};
    if (fstat(child.get(), &st) != 0) return sys_error("looking at " + child_path);
    if (S_ISLNK(st.st_mode)) continue;
    if (auto s = allow_tree_at(rs, child.get(), child_path, excluded, rights, walked); !s) return s;
  }
  return {};
}

// `root` granted around its holes. With `plan`, the root is opened as the
// mounts open it (no link followed on the way but one of the user's that
// still leads where the plan found it), so a link swapped in on the way to
// a root refuses the start rather than grant the place it leads to. One the
// caller may not enter is skipped, as an absent one is.
common::Status allow_tree(Ruleset& rs, const std::string& root, const std::vector<std::string>& excluded,
                          std::uint64_t rights, std::size_t& walked, const ConfinementPlan* plan = nullptr) {
  file::UniqueFd at;
  if (plan) {
    auto place = open_planned(root, *plan);
    if (!place) return place.error().raw_os_error() == EACCES ? common::Status{} : std::move(place).error();
    if (!*place) return {};
    at = std::move(**place);
  } else {
    at = file::UniqueFd(open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return {};
      return sys_error("opening " + root);
    }
  }
  return allow_tree_at(rs, at.get(), root, excluded, rights, walked);
}

// A file granted on its own. The system's own files (devices, and those the
// profile names in its own text) are granted where their links lead, as the
// system made them. Any other is opened as a root is, no link followed on
// its way (or one of the user's only while it still leads where the plan
// found it), and the rule laid on that descriptor: a file root whose folder
// another process exchanges with a link while the start runs is never
// granted where the link leads. One the caller may not reach is skipped, as
// an absent one is.
common::Status allow_file(Ruleset& rs, const std::string& path, std::uint64_t rights, const ConfinementPlan& plan) {
  if (std::find(plan.followed_files.begin(), plan.followed_files.end(), path) != plan.followed_files.end())
    return rs.allow(path, rights);
  auto place = open_planned(path, plan);
  if (!place) return place.error().raw_os_error() == EACCES ? common::Status{} : std::move(place).error();
  if (!*place) return {};
  return rs.allow_at((*place)->get(), path, rights);
}

// ---- namespaces and mounts ------------------------------------------------

// Plain calls rather than streams: the C++ runtime's locale would otherwise
// be set up in every sandbox's start for these few bytes. The kernel takes a
// map in one write or refuses it, with the reason as errno.
common::Status write_file(const char* path, const std::string& text, const std::string& what) {
  file::UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return sys_error(what);
  ssize_t written = write(fd.get(), text.data(), text.size());
  if (written < 0) return sys_error(what);
  if (written != static_cast<ssize_t>(text.size()))
    return common::Error(fmt::format("{} of {} bytes written", written, text.size())).context(what);
  return {};
}

// The per-user limits of watches a command could fill for good (a process
// left holding every inotify instance of the user's, and the user's own
// programs get EMFILE): the kernel counts a user namespace's use at every
// namespace above it too, so the sandbox's own namespace gets half of each,
// and the user keeps the other half whatever the command holds.
constexpr const char* kWatchLimits[] = {"/proc/sys/user/max_inotify_instances", "/proc/sys/user/max_inotify_watches",
                                        "/proc/sys/user/max_fanotify_groups", "/proc/sys/user/max_fanotify_marks"};

// Read before the user namespace is made: the user's own figures.
std::vector<long> watch_limits() {
  std::vector<long> out;
  for (const char* path : kWatchLimits) {
    char text[32] = {};
    long value = -1;
    if (file::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC)); fd && read(fd.get(), text, sizeof text - 1) > 0)
      value = std::strtol(text, nullptr, 10);
    out.push_back(value);
  }
  return out;
}

// Written inside the new namespace, where its creator may set them.
common::Status lower_watch_limits(const std::vector<long>& users) {
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (users[i] < 0) continue;  // a kernel without that limit
    if (auto s = write_file(kWatchLimits[i], std::to_string(users[i] / 2), std::string("lowering ") + kWatchLimits[i]);
        !s)
      return s;
  }
  return {};
}

common::Status enter_namespaces(bool network) {
  // A user namespace of our own comes first, for root too: capabilities held
  // there are worth nothing outside it, so what the command may do does not
  // depend on who started it. The same ids inside keep file ownership.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  const std::vector<long> watches = watch_limits();
  if (unshare(CLONE_NEWUSER) != 0) return sys_error("creating a user namespace");
  if (auto s = write_file("/proc/self/setgroups", "deny", "denying setgroups"); !s) return s;
  if (auto s = write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid), "setting up uid map"); !s) return s;
  if (auto s = write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid), "setting up gid map"); !s) return s;
  if (auto s = lower_watch_limits(watches); !s) return s;
  // A private IPC namespace: the host's System V segments, queues and
  // semaphores and its POSIX message queues are out of sight.
  int flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | (network ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) return sys_error("creating mount, hostname, IPC and network namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sys_error("making mounts private");
  return {};
}

// /dev/mqueue still lists the host's POSIX message queues: the namespace's
// own (empty) one is put over it, read-only like the rest of the tree.
common::Status private_mqueue_mount() {
  struct stat st {};
  if (lstat("/dev/mqueue", &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (mount("mqueue", "/dev/mqueue", "mqueue", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return sys_error("mounting the sandbox's own message queues on /dev/mqueue");
  return {};
}

// A devpts file system mounted in this mount namespace: where, and which of
// its entries (its root "/" for the whole instance, "/3" or "/ptmx" for a
// single file bound elsewhere, as a container's /dev/console is).
struct DevptsMount {
  std::string point;
  std::string root;
  // The owners of the directories on the way to `point`, as the host has
  // them (inside the sandbox's user namespace, an owner it does not map
  // reads as the overflow id, the same as the user `nobody`).
  std::vector<std::pair<std::string, uid_t>> owners{};
};

common::Result<std::vector<DevptsMount>> devpts_mounts() {
  std::vector<DevptsMount> mounts;
  // A line any user may make as long as it likes (a FUSE mount of its own,
  // deep in folders): read to its end, whatever its length, and passed by.
  // Only the privileged mount devpts here, so one cut short is refused.
  bool cut = false;
  auto read = platform::process_info::for_each_mount([&](const platform::process_info::MountEntry& mount) {
    if (mount.type != "devpts") return true;
    if (mount.cut) {
      cut = true;
      return false;
    }
    mounts.push_back({mount.point, mount.root});
    return true;
  });
  if (!read) return std::move(read).error();
  if (cut) return common::Error("a devpts mount's place in /proc/self/mountinfo is too long to read");
  std::sort(mounts.begin(), mounts.end(),
            [](const auto& a, const auto& b) { return std::tie(a.point, a.root) < std::tie(b.point, b.root); });
  mounts.erase(std::unique(mounts.begin(), mounts.end(),
                           [](const auto& a, const auto& b) { return a.point == b.point && a.root == b.root; }),
               mounts.end());
  for (auto& m : mounts) {
    for (std::size_t slash = m.point.find('/', 1); slash != std::string::npos; slash = m.point.find('/', slash + 1)) {
      std::string dir = m.point.substr(0, slash);
      struct stat st {};
      if (lstat(dir.c_str(), &st) != 0) break;
      m.owners.emplace_back(dir, st.st_uid);
    }
  }
  return mounts;
}

// Puts a copy of the file `source` over the file `point`, with `attrs` set.
common::Status cover_file(const char* source, const std::string& point, std::uint64_t attrs) {
  file::UniqueFd copy(open_tree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (!copy) return sys_error(std::string("copying the mount of ") + source);
  mount_attr attr{};
  attr.attr_set = attrs;
  if (attrs != 0 && mount_setattr(copy.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
    return sys_error(std::string("setting the flags of a copy of ") + source);
  if (move_mount(copy.get(), "", AT_FDCWD, point.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
    return sys_error("mounting it on " + point);
  return {};
}

// Of a path this process cannot reach (EACCES), the directory it may not
// search: the parent of the first component that cannot be looked up.
std::string unsearchable_directory(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0 && errno == EACCES) {
      auto parent = prefix.rfind('/');
      return parent == 0 ? "/" : prefix.substr(0, parent);
    }
    if (slash == std::string::npos) return {};
  }
}

// Hides one place where the host's pseudo-terminals are mounted, other than
// /dev/pts.
common::Status hide_terminals_at(const DevptsMount& m) {
  struct stat st {};
  if (lstat(m.point.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // covered by another mount: out of sight
    if (errno != EACCES) return sys_error("hiding the pseudo-terminals mounted on " + m.point);
    // Below a directory this user may not search, the mount is out of the
    // command's reach as well (it has no capability left), unless that
    // directory is the user's own: the command could then give itself the
    // right to search it.
    std::string blocker = unsearchable_directory(m.point);
    auto owner = std::find_if(m.owners.begin(), m.owners.end(), [&](const auto& o) { return o.first == blocker; });
    if (owner == m.owners.end() || owner->second == geteuid())
      return common::os_error(EACCES).context("hiding the pseudo-terminals mounted on " + m.point);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (mount("devpts", m.point.c_str(), "devpts", MS_RDONLY | MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0000,mode=0600") != 0)
      return sys_error("hiding the pseudo-terminals mounted on " + m.point);
    return {};
  }
  // A single file bound from the host's instance. Its multiplexer makes
  // terminals in the sandbox's own instance instead; any other is one of the
  // host's terminals (the console of a container started with a terminal),
  // covered by a device that cannot be opened at all.
  struct stat own {};
  common::Status s = m.root == "/ptmx" && lstat("/dev/pts/ptmx", &own) == 0
                         ? cover_file("/dev/pts/ptmx", m.point, 0)
                         : cover_file("/dev/null", m.point,
                                      MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
  if (!s) return std::move(s).error().context("hiding the pseudo-terminal mounted on " + m.point);
  return {};
}

// The host's pseudo-terminals are the user's other terminal windows (and
// the one the command was started from): opened by path, what the user types
// there would be the command's to read, and its output would land there. A
// devpts instance of the sandbox's own hides them; /dev/ptmx finds the `pts`
// beside it, so the command's own terminals come from that instance.
// The host's instance may be mounted elsewhere too (a chroot's or a
// container's /dev/pts bound from the host's, or one terminal bound onto a
// file): each such place (`mounts`, read before the namespaces, whose mount
// tree is a copy of the caller's) is hidden as well, or the user's terminals
// would be one path away.
common::Status private_terminals(const std::vector<DevptsMount>& mounts) {
  struct stat st {};
  if (lstat("/dev/pts", &st) == 0 && S_ISDIR(st.st_mode) &&
      mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    return sys_error("mounting the sandbox's own pseudo-terminals on /dev/pts");
  for (const auto& m : mounts) {
    if (m.point == "/dev/pts") continue;
    if (auto s = hide_terminals_at(m); !s) return s;
  }
  return {};
}

// What the command may do with terminals once its own instance is in place:
// use every one it opens there, and the ones it was given as standard
// streams (reopened through /dev/stdin, /dev/fd/N), which it can no longer
// reach by their names. Its controlling terminal, if it has one, is reached
// through /dev/tty, granted by name.
common::Status allow_own_terminals(Ruleset& rules) {
  constexpr std::uint64_t kUse = kReadRights | kWriteFile | kTruncate | kIoctlDev;
  if (auto s = rules.allow("/dev/pts", kUse); !s) return s;
  // Granted again where the host's multiplexer was bound from its instance
  // (a container's /dev/ptmx): the sandbox's own is there now.
  if (auto s = rules.allow("/dev/ptmx", kUse); !s) return s;
  for (int fd = 0; fd < 3; ++fd) {
    if (!isatty(fd)) continue;
    if (auto s = rules.allow(fmt::format("/proc/self/fd/{}", fd), kUse); !s) return s;
  }
  return {};
}

// The working directory was entered before the tree was remounted: it still
// refers to the directory as it was mounted then, where nothing can be
// created. Entered again by its name, it is the one the mounts now show.
void reenter_working_directory(const std::string& cwd) {
  if (!cwd.empty()) (void)!chdir(cwd.c_str());
}

// The command must not share the caller's controlling terminal: with it, a
// TIOCSTI (refused by the filter as well) or a change of the foreground group
// reaches the user's shell. A session of its own where the process can start
// one; otherwise (a process group leader, as a shell's job is) it only lets
// go of the terminal. A leader of its own session keeps its terminal: that
// one was opened for the command.
void leave_callers_terminal() {
  if (setsid() >= 0 || getsid(0) == getpid()) return;
  int t = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t < 0) return;
  (void)ioctl(t, TIOCNOTTY);
  close(t);
}

std::string working_directory() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf) || buf[0] != '/') return {};
  return buf;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Landlock has no right for chmod, chown, times or extended attributes: those
// are held back by a read-only mount tree, with the writable places bound back
// on top of it. Without write access everywhere, everything is remounted.
bool remounts_read_only(const ConfinementPlan& plan) {
  if (plan.full_write) return false;
  for (const auto& t : plan.write_trees)
    if (t.root == "/") return false;
  return true;
}

// The places bound back writable: the writable trees and the regular files
// granted writing on their own (devices need no writable mount). A place
// inside another one is writable with it.
std::vector<std::string> writable_places(const ConfinementPlan& plan) {
  std::vector<std::string> places;
  for (const auto& t : plan.write_trees)
    if (is_dir(t.root)) places.push_back(t.root);
  for (const auto& f : plan.read_write_files) {
    struct stat st {};
    if (lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) places.push_back(f);
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<std::string> outermost;
  for (const auto& p : places)
    if (std::none_of(outermost.begin(), outermost.end(), [&](const auto& o) { return below(p, o); }))
      outermost.push_back(p);
  return outermost;
}

using MountFd = file::UniqueFd;

// The place `path` moved away from since the plan, where a link now lies on
// its way: the start is refused rather than mount anything elsewhere.
common::Error moved(const std::string& path) {
  return common::Error(fmt::format(
      "{} has a symbolic link on its way that the sandbox's plan did not (another process changed the folders "
      "above it while the sandbox started): start again",
      path));
}

// Where an open descriptor lies, as the kernel names it.
std::optional<std::string> place_of(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// `p` opened for a mount, without following a link on the way; or, where
// the plan was made with a link of the user's on its way, through the links,
// only while they lead where they led then. None where it is absent. Any
// other link on the way refuses the start.
common::Result<std::optional<MountFd>> open_planned(const std::string& p, const ConfinementPlan& plan) {
  auto fd = open_unfollowed(p);
  if (fd) return std::optional<MountFd>(std::move(*fd));
  const auto cause = fd.error().raw_os_error();
  if (cause == ENOENT || cause == ENOTDIR) return std::optional<MountFd>();
  if (cause != ELOOP) return std::move(fd).error();
  auto planned = std::find_if(plan.resolved_places.begin(), plan.resolved_places.end(),
                              [&](const auto& r) { return r.first == p; });
  if (planned == plan.resolved_places.end()) return moved(p);
  MountFd followed(open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!followed) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<MountFd>();
    return sys_error("opening " + p);
  }
  if (place_of(followed.get()) != planned->second) return moved(p);
  return std::optional<MountFd>(std::move(followed));
}

// A writable place opened for its mounts: one that is gone refuses the start.
common::Result<MountFd> open_writable_place(const std::string& path, const ConfinementPlan& plan) {
  auto place = open_planned(path, plan);
  if (!place) return std::move(place).error();
  if (!*place) return moved(path);
  return std::move(**place);
}

// A copy of the mount tree at `path`, as it is now, detached: bound back
// later, it keeps what it allows now whatever is remounted in between.
common::Result<MountFd> copy_of_mount(const std::string& path, const ConfinementPlan& plan) {
  auto place = open_writable_place(path, plan);
  if (!place) return std::move(place).error();
  int fd = open_tree(place->get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH);
  if (fd < 0) return sys_error("copying the mount of " + path);
  return MountFd(fd);
}

// A writable copy put over `path`, without devices or set-id programs: on
// the place opened anew (what was mounted above it since shows there), which
// must be the one the copy was taken of.
common::Status bind_back_writable(const std::string& path, const MountFd& copy, const ConfinementPlan& plan) {
  mount_attr writable{};
  writable.attr_set = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID;
  if (mount_setattr(copy.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &writable, sizeof writable) != 0)
    return sys_error("taking devices and set-id programs from " + path);
  auto place = open_writable_place(path, plan);
  if (!place) return std::move(place).error();
  struct stat was {
  }, is{};
  if (fstat(copy.get(), &was) != 0 || fstat(place->get(), &is) != 0 || was.st_dev != is.st_dev ||
      was.st_ino != is.st_ino)
    return moved(path);
  if (move_mount(copy.get(), "", place->get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return sys_error("binding " + path + " back writable");
  return {};
}

// The writable places (trees and files) that lie inside a read-only entry of
// another writable root: `/tmp/A/x/proj` with `/tmp/A` read-only. The entry's
// read-only mount covers them, so each is bound back writable over it.
std::vector<std::string> writable_inside_read_only(const ConfinementPlan& plan) {
  std::vector<std::string> out;
  auto consider = [&](const std::string& p) {
    if (std::any_of(plan.read_only_overlays.begin(), plan.read_only_overlays.end(),
                    [&](const auto& r) { return below(p, r); }) &&
        std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  };
  for (const auto& t : plan.write_trees)
    if (is_dir(t.root)) consider(t.root);
  for (const auto& f : plan.read_write_files) {
    struct stat st {};
    if (lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) consider(f);
  }
  return out;
}

common::Status remount_read_only(const ConfinementPlan& plan) {
  // Copies of the writable places are taken first, while they still carry
  // their own flags, then the whole tree goes read-only and the copies are
  // put back over it, without devices or set-id programs.
  std::vector<std::pair<std::string, MountFd>> copies;
  for (const auto& p : writable_places(plan)) {
    auto copy = copy_of_mount(p, plan);
    if (!copy) return std::move(copy).error();
    copies.emplace_back(p, std::move(*copy));
  }
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0)
    return sys_error("remounting everything read-only");
  for (const auto& [p, fd] : copies)
    if (auto s = bind_back_writable(p, fd, plan); !s) return s;
  return {};
}

// A read-only entry `p`, bound over itself read-only with everything below
// it. Files as well as directories: a `.git` file points git at a directory
// of the command's choosing, whose hooks would run outside the sandbox. A
// symbolic link is left to the supervisor (a mount would follow it). So is
// an entry that a link on the way leads to a writable root or a folder
// holding one, which the plan did not put there (a root nested in the entry
// is bound back writable over it): the place is looked at on the very
// descriptor the mount goes to, so that a link put on the way since the
// plan was made (a command of another sandbox at work in /tmp) cannot turn
// the mount onto the root.
common::Status bind_read_only(const std::string& p, const ConfinementPlan& plan) {
  auto opened = open_planned(p, plan);
  if (!opened) return std::move(opened).error();
  if (!*opened) return {};
  MountFd target = std::move(**opened);
  struct stat st {};
  if (fstat(target.get(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  auto real = place_of(target.get());
  if (!real) return {};
  if (*real != p) {
    for (const auto& t : plan.write_trees) {
      char root[PATH_MAX];
      if (realpath(t.root.c_str(), root) == nullptr) continue;
      if ((*real == root || below(root, *real)) && t.root != p && !below(t.root, p)) return {};
    }
  }
  // An entry removed since it was opened (a name another sandbox's keeper
  // made for its run, in /tmp) is absent, as one that was never there: the
  // supervisor holds its name.
  MountFd copy(open_tree(target.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
  if (!copy) return errno == ENOENT ? common::Status{} : sys_error("protecting " + p);
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(copy.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &read_only, sizeof read_only) != 0)
    return sys_error("making " + p + " read-only");
  if (move_mount(copy.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return errno == ENOENT ? common::Status{} : sys_error("protecting " + p);
  return {};
}

common::Status apply_mounts(const ConfinementPlan& plan) {
  // Taken before anything is remounted: the writable roots that a read-only
  // entry will cover, as they are writable now.
  std::vector<std::pair<std::string, MountFd>> nested;
  for (const auto& p : writable_inside_read_only(plan)) {
    auto copy = copy_of_mount(p, plan);
    if (!copy) return std::move(copy).error();
    nested.emplace_back(p, std::move(*copy));
  }
  if (remounts_read_only(plan)) {
    if (auto s = remount_read_only(plan); !s) return s;
  }
  // Each place is mounted over what its parents left there, outermost
  // first: a pin (a directory made a mount point, which cannot be renamed or
  // removed) keeps what covers it, a read-only entry covers everything below
  // it, every mount included (the pins inside it too), and a writable root
  // inside a read-only entry is bound back writable over it, with its own
  // read-only entries and pins then put over it in turn. At one path a
  // writable root comes first, then its pin, then a read-only entry, which
  // wins.
  enum Kind { kWritable, kPin, kReadOnly };
  struct Place {
    std::string path;
    Kind kind;
    const MountFd* copy = nullptr;
  };
  std::vector<Place> places;
  for (const auto& [p, fd] : nested) places.push_back({p, kWritable, &fd});
  for (const auto& p : plan.pinned_dirs) places.push_back({p, kPin});
  for (const auto& p : plan.read_only_overlays) places.push_back({p, kReadOnly});
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.kind < b.kind;
  });
  for (const auto& place : places) {
    const std::string& p = place.path;
    switch (place.kind) {
      case kWritable:
        if (auto s = bind_back_writable(p, *place.copy, plan); !s) return s;
        break;
      case kPin: {
        auto opened = open_planned(p, plan);
        if (!opened) return std::move(opened).error();
        struct stat st {};
        if (!*opened || fstat((*opened)->get(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        MountFd copy(
            open_tree((*opened)->get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
        if (!copy ||
            move_mount(copy.get(), "", (*opened)->get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
          return sys_error("pinning " + p);
        break;
      }
      case kReadOnly:
        if (auto s = bind_read_only(p, plan); !s) return s;
        break;
    }
  }
  return {};
}

// Every capability goes, from every set, and uid 0 is kept from getting them
// back when it executes a program; the bits are locked so that this holds.
common::Status drop_capabilities() {
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return sys_error("clearing ambient capabilities");
  for (int cap = 0;; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability this kernel knows
    return sys_error(fmt::format("dropping capability {} from the bounding set", cap));
  }
  const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                             SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                             SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return sys_error("locking the securebits");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return sys_error("dropping capabilities");
  return {};
}

common::Status loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sys_error("opening a control socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  int saved = errno;
  close(s);
  errno = saved;
  if (rc != 0) return sys_error("bringing up the loopback interface");
  return {};
}

// ---- the loopback relay ---------------------------------------------------
//
// Inside the private network namespace, the allowed loopback ports are
// listened on; a relay process left in the original namespace carries every
// connection and datagram to the same port there. It ends with the command.
//
// Every sandbox's relay sends from 127.0.0.1, so where a datagram comes from
// tells the egress proxy nothing of whose it is. When the command belongs to
// an execution of the proxy (its environment carries the execution's
// attribution token), the relay, which alone carries this sandbox's
// datagrams, puts the execution's attribution frame in front of each one:
// 0x00, "QLTPXY1", the token's length (16 bits, big-endian, 1 to 128), the
// token. A connection's frame the command writes itself.
//
// The token is the execution's word: whoever reads it may speak for the
// execution. So a datagram carries it only when the socket that would
// receive it is this user's and holds its port so that no other may join it
// (the proxy's relay sockets do), as the kernel tells just before the send.
// One another user holds (bound while the proxy did not hold the port, or
// sharing it), one of ours that others may join, or none, gets the datagram
// as it is: the proxy refuses it as unattributed, and any other service
// reads what the command wrote.

struct RelaySocket {
  int fd;
  bool tcp;
  std::uint16_t port;
};

int connect_outside(bool tcp, std::uint16_t port) {
  int s = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Every relayed TCP connection is carried by one loop, with no thread of its
// own: the relay's threads stay as few as the ports it serves however many
// connections the command opens, and the command's share of tasks is not
// spent on them. At most kMaxRelayed are carried at once (each holds two
// descriptors); further ones wait in the listeners' backlogs until one ends.
constexpr std::size_t kMaxRelayed = 1024;
constexpr std::size_t kRelayBuffer = 16384;

class TcpRelay {
 public:
  explicit TcpRelay(std::vector<RelaySocket> listeners) : listeners_(std::move(listeners)) {}

  void run() {
    poll_ = epoll_create1(EPOLL_CLOEXEC);
    if (poll_ < 0) return;
    // Each connection holds two descriptors: as many as the open-files
    // limit leaves room for.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
      if (files.rlim_cur != RLIM_INFINITY)
        most_ = std::min<std::size_t>(kMaxRelayed, files.rlim_cur > 64 ? (files.rlim_cur - 64) / 2 : 1);
    }
    for (const auto& l : listeners_) {
      fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
      ends_[l.fd] = End{nullptr, 0, l.port};
    }
    accepting(true);
    epoll_event events[64];
    while (true) {
      int n = epoll_wait(poll_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        auto found = ends_.find(events[i].data.fd);
        if (found == ends_.end()) continue;  // closed by an earlier event of this round
        if (!found->second.connection) {
          accept_on(found->first, found->second.port);
        } else {
          step(found->second.connection, found->second.side, events[i].events);
        }
      }
    }
  }

 private:
  // One direction: what was read from one end and is yet to be written to
  // the other.
  struct Way {
    std::vector<char> buf;
    std::size_t off = 0, len = 0;
    bool ended = false;  // the reading end said it is done
    bool done = false;   // passed on (the other end shut for writing) or cut
  };
  struct Connection {
    int fd[2] = {-1, -1};  // 0 the command's end, 1 the end outside
    bool connecting = true;
    bool watched[2] = {false, false};
    Way way[2];  // way[s] is read from fd[s] and written to fd[1 - s]
  };
  struct End {
    Connection* connection;  // none for a listener
    int side;
    std::uint16_t port;
  };

  void accepting(bool on) {
    if (on == accepting_) return;
    accepting_ = on;
    for (const auto& l : listeners_) {
      if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l.fd;
        epoll_ctl(poll_, EPOLL_CTL_ADD, l.fd, &ev);
      } else {
        epoll_ctl(poll_, EPOLL_CTL_DEL, l.fd, nullptr);
      }
    }
  }

  void accept_on(int listener, std::uint16_t port) {
    while (count_ < most_) {
      int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (in < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: wait for a connection to end.
        if ((errno == EMFILE || errno == ENFILE) && count_ > 0) accepting(false);
        return;
      }
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (out < 0) {
        close(in);
        if (count_ > 0) accepting(false);
        return;
      }
      if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(out);
        close(in);
        continue;
      }
      auto* c = new Connection;
      c->fd[0] = in;
      c->fd[1] = out;
      ends_[in] = End{c, 0, port};
      ends_[out] = End{c, 1, port};
      ++count_;
      watch(c);
    }
    accepting(false);
  }

  // What each end is waited for: the outside end for its connect to
  // finish; then an end for reading while its way has nothing pending, for
  // writing while the other way has. An end waited for nothing is out of
  // the poll, so that a hang-up it reports cannot spin the loop.
  void watch(Connection* c) {
    for (int s = 0; s < 2; ++s) {
      std::uint32_t want = 0;
      if (c->connecting) {
        want = s == 1 ? static_cast<std::uint32_t>(EPOLLOUT) : 0U;
      } else {
        const Way& from = c->way[s];
        const Way& to = c->way[1 - s];
        if (!from.ended && !from.done && from.off == from.len) want |= EPOLLIN;
        if (!to.done && to.off < to.len) want |= EPOLLOUT;
      }
      epoll_event ev{};
      ev.events = want;
      ev.data.fd = c->fd[s];
      if (want == 0 && c->watched[s]) {
        epoll_ctl(poll_, EPOLL_CTL_DEL, c->fd[s], nullptr);
        c->watched[s] = false;
      } else if (want != 0) {
        epoll_ctl(poll_, c->watched[s] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd[s], &ev);
        c->watched[s] = true;
      }
    }
  }

  void step(Connection* c, int s, std::uint32_t events) {
    if (c->connecting) {
      // Only the outside end's own word that its connect is over.
      if (s != 1 || !(events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) return;
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(c->fd[1], SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return end(c);
      c->connecting = false;
      return watch(c);
    }
    Way& from = c->way[s];
    Way& to = c->way[1 - s];
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !from.ended && !from.done && from.off == from.len) {
      if (from.buf.empty()) from.buf.resize(kRelayBuffer);
      ssize_t n = read(c->fd[s], from.buf.data(), from.buf.size());
      if (n > 0) {
        from.off = 0;
        from.len = static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        from.ended = true;
      }
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !to.done && to.off < to.len) {
      ssize_t w = write(c->fd[s], to.buf.data() + to.off, to.len - to.off);
      if (w > 0) {
        to.off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // This end takes no more: the other stops being read.
        to.done = true;
        shutdown(c->fd[1 - s], SHUT_RD);
      }
    }
    for (int d = 0; d < 2; ++d) {
      Way& way = c->way[d];
      if (way.ended && !way.done && way.off == way.len) {
        shutdown(c->fd[1 - d], SHUT_WR);
        way.done = true;
      }
      if (way.done && way.off == way.len) way.buf = {};
    }
    if (c->way[0].done && c->way[1].done) return end(c);
    watch(c);
  }

  void end(Connection* c) {
    for (int fd : c->fd) {
      ends_.erase(fd);
      close(fd);  // leaves the poll too
    }
    delete c;
    --count_;
    accepting(true);
  }

  std::vector<RelaySocket> listeners_;
  std::map<int, End> ends_;
  int poll_ = -1;
  std::size_t count_ = 0, most_ = kMaxRelayed;
  bool accepting_ = false;
};

// The frame for the execution the command belongs to, or nothing.
std::string execution_frame() {
  const char* token = std::getenv("QUILLET_NETWORK_PROXY_ATTRIBUTION");
  const std::size_t length = token ? std::strlen(token) : 0;
  if (length == 0 || length > 128) return {};
  std::string frame("\0QLTPXY1", 8);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length & 0xFF);
  return frame + token;
}

void serve_udp(RelaySocket inside, const std::string& frame, uid_t user) {
  int out = connect_outside(false, inside.port);
  if (out < 0) return;
  // Opened here, outside the sandbox's namespace, like `out`.
  const auto diagnostics = frame.empty() ? file::UniqueFd() : open_socket_diagnostics();
  sockaddr_in sender{};
  socklen_t sender_len = sizeof sender;
  getsockname(out, reinterpret_cast<sockaddr*>(&sender), &sender_len);
  std::mutex m;
  sockaddr_storage client{};
  socklen_t client_len = 0;
  std::thread replies([&] {
    char buf[65536];
    while (true) {
      ssize_t n = recv(out, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
      if (n < 0) return;
      std::lock_guard lock(m);
      if (client_len)
        sendto(inside.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
    }
  });
  char buf[65536];
  while (true) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(inside.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    {
      std::lock_guard lock(m);
      client = from;
      client_len = len;
    }
    iovec parts[2] = {{const_cast<char*>(frame.data()), frame.size()}, {buf, static_cast<std::size_t>(n)}};
    // Ours alone, and held so that no other user may bind beside it before
    // the send: a port that lets others share it (SO_REUSEADDR) they may
    // join at any instant, and the newest of equals takes the datagram.
    const bool framed = diagnostics && loopback_receiver_owner(diagnostics.get(), sender, inside.port) == user &&
                        loopback_port_held_alone(inside.port);
    msghdr msg{};
    msg.msg_iov = framed ? parts : parts + 1;
    msg.msg_iovlen = framed ? 2 : 1;
    sendmsg(out, &msg, 0);
  }
  replies.detach();
}

[[noreturn]] void relay_main(int channel, pid_t command, const std::string& frame) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
  std::vector<RelaySocket> sockets;
  while (true) {
    RelaySocket rs{};
    char data[3];
    if (!receive_with_fd(channel, data, sizeof data, rs.fd)) break;
    rs.tcp = data[0] == 't';
    rs.port =
        static_cast<std::uint16_t>((static_cast<unsigned char>(data[1]) << 8) | static_cast<unsigned char>(data[2]));
    sockets.push_back(rs);
  }
  close(channel);
  std::vector<RelaySocket> tcp;
  for (const auto& s : sockets) {
    if (s.tcp) {
      tcp.push_back(s);
    } else {
      std::thread(serve_udp, s, frame, geteuid()).detach();
    }
  }
  if (!tcp.empty()) std::thread([listeners = std::move(tcp)] { TcpRelay(listeners).run(); }).detach();
  pollfd p{pidfd, POLLIN, 0};
  while (pidfd >= 0 && poll(&p, 1, -1) < 0 && errno == EINTR) {}
  _exit(0);
}

// Starts the relay in the current (original) namespaces; returns the channel
// over which the sockets opened inside the private namespace are handed to it.
common::Result<int> start_relay() {
  auto relay = start_beside(
      SOCK_SEQPACKET, [frame = execution_frame()](int channel, pid_t command) { relay_main(channel, command, frame); },
      "the loopback relay");
  if (!relay) return std::move(relay).error();
  return relay->channel;
}

common::Status hand_over(int channel, int fd, bool tcp, std::uint16_t port) {
  char data[3] = {tcp ? 't' : 'u', static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  if (!send_with_fd(channel, data, sizeof data, fd)) return sys_error("handing a socket to the relay");
  return {};
}

common::Status open_inside(int channel, const ConfinementPlan& plan) {
  auto one = [&](bool tcp, std::uint16_t port) -> common::Status {
    int s = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s < 0) return sys_error("opening a relay socket");
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (tcp && listen(s, 128) != 0)) {
      int saved = errno;
      close(s);
      errno = saved;
      return sys_error(fmt::format("listening on 127.0.0.1:{} inside the sandbox", port));
    }
    auto st = hand_over(channel, s, tcp, port);
    close(s);
    return st;
  };
  for (auto p : plan.loopback_tcp_ports)
    if (auto s = one(true, p); !s) return s;
  for (auto p : plan.loopback_udp_ports)
    if (auto s = one(false, p); !s) return s;
  return {};
}

}  // namespace

KernelSupport probe_kernel() {
  KernelSupport k;
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  k.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;
  char text[32] = {};
  int fd = open("/proc/sys/user/max_user_namespaces", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!read(fd, text, sizeof text - 1);
    close(fd);
  }
  k.user_namespaces = std::strtol(text, nullptr, 10) > 0;
  return k;
}

namespace {

bool mount_root(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Names are made without a decision only where what that counts on holds in
// the sandbox's own mounts, looked at once they are in place: the directories
// above a refused name are mount points (they can be neither renamed nor
// removed), and a refused name that exists is a read-only mount (or a link,
// which leads elsewhere).
ConfinementPlan::Supervision checked(ConfinementPlan::Supervision s) {
  if (!s.quick_create && !s.quick_remove) return s;
  bool holds = std::all_of(s.fixed_dirs.begin(), s.fixed_dirs.end(), mount_root) &&
               std::all_of(s.held_names.begin(), s.held_names.end(), [](const std::string& p) {
                 struct stat st {};
                 if (lstat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
                 return S_ISLNK(st.st_mode) || mount_root(p);
               });
  if (!holds) s.quick_create = s.quick_remove = false;
  return s;
}

// Held names need a keeper the command cannot stop (Landlock's signal scope
// keeps it from signalling one outside its domain) and can hand the filter's
// listener to; and only a plan whose every refused name is one of them, or
// a path named by a rule that exists at the start, with every directory
// above them a mount point once the mounts are in place, can leave
// creations to the kernel. Held where that cannot come of it, names would
// only be made for nothing.
bool may_hold_names(const ConfinementPlan& plan, const KernelSupport& kernel) {
  const auto& s = plan.supervision;
  if (kernel.landlock_abi < 6 || !s.files || !s.quick_create || !s.quick_remove || s.held_names.empty()) return false;
  // Only where no supervisor stays for unix sockets: the keeper's copy of
  // the listener would keep calls waiting for a supervisor that has ended,
  // where without it they fail.
  if (s.unix_bind || s.unix_connect) return false;
  // Room for the keeper's descriptors: two for each name, its channel and
  // streams, the listener.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 8 + 2 * s.held_names.size()) return false;
  std::vector<std::string> mounts;
  for (const auto& p : plan.pinned_dirs)
    if (is_dir(p)) mounts.push_back(p);
  if (remounts_read_only(plan))
    for (auto& p : writable_places(plan)) mounts.push_back(std::move(p));
  auto will_be_mount = [&](const std::string& d) {
    return std::find(mounts.begin(), mounts.end(), d) != mounts.end() || mount_root(d);
  };
  auto present = [](const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  };
  // Only a protected metadata name is made where it is absent: an empty
  // directory in place of any other path (a read-only file the user has not
  // written yet) would be in the way of the user's own programs.
  auto present_or_made = [&](const std::string& p) {
    return present(p) || std::find(s.made_names.begin(), s.made_names.end(), p) != s.made_names.end();
  };
  return std::all_of(s.fixed_dirs.begin(), s.fixed_dirs.end(), will_be_mount) &&
         std::all_of(s.refused_paths.begin(), s.refused_paths.end(), present) &&
         std::all_of(s.held_names.begin(), s.held_names.end(), present_or_made);
}

// Every name the supervisor would refuse is a mount point in the sandbox:
// made, replaced or removed, it fails by itself (exists, read-only, busy).
bool names_held_by_kernel(const ConfinementPlan::Supervision& s) {
  return s.quick_create && s.quick_remove && std::all_of(s.held_names.begin(), s.held_names.end(), mount_root) &&
         std::all_of(s.refused_paths.begin(), s.refused_paths.end(), mount_root);
}

// The threads of this process, as /proc/self/task lists them.
common::Result<int> thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return sys_error("listing this process's threads in /proc/self/task");
  int count = 0;
  errno = 0;
  while (dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') ++count;
  int cause = errno;
  closedir(tasks);
  if (cause != 0) return common::os_error(cause).context("listing this process's threads in /proc/self/task");
  return count;
}

bool needs_filesystem_rules(const ConfinementPlan& plan) {
  if (!plan.full_read || !plan.full_write) return true;
  for (const auto& t : plan.read_trees)
    if (!t.excluded.empty()) return true;
  return false;
}

}  // namespace

common::Status apply(const ConfinementPlan& plan, const CallPolicy* policy, Leftovers leftovers) {
  // A second thread would run on unconfined (Landlock, the filter and the
  // namespaces hold for the calling thread alone), and the kernel refuses a
  // user namespace to a process that has one.
  auto threads = thread_count();
  if (!threads) return std::move(threads).error();
  if (*threads != 1)
    return common::Error(fmt::format(
        "the process runs {} threads: the sandbox can only be applied to a single-threaded process", *threads));
  KernelSupport kernel = probe_kernel();
  const bool fs_rules = needs_filesystem_rules(plan);
  if (fs_rules && kernel.landlock_abi < 1)
    return common::Error("this kernel has no Landlock: the filesystem sandbox cannot be enforced");
  if (!kernel.user_namespaces)
    return common::Error("user namespaces are not available: the sandbox cannot be enforced");

  // The ruleset is built before any namespace changes, while every path still
  // means what the profile meant.
  std::optional<Ruleset> rules;
  if (kernel.landlock_abi >= 1) {
    RulesetAttr attr{};
    attr.handled_access_fs = fs_rules ? handled_fs_for(kernel.landlock_abi) : 0;
    attr.scoped = kernel.landlock_abi >= 6 ? kScopeSignal : 0;
    std::size_t size = kernel.landlock_abi >= 6 ? sizeof(RulesetAttr) : sizeof(std::uint64_t);
    if (attr.handled_access_fs || attr.scoped) {
      int fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
      if (fd < 0) return sys_error("creating the Landlock ruleset");
      rules.emplace(fd, attr.handled_access_fs);
    }
  }
  if (fs_rules) {
    const std::uint64_t all = handled_fs_for(kernel.landlock_abi);
    std::size_t walked = 0;
    std::vector<std::string> read_holes;
    for (const auto& t : plan.read_trees) read_holes.insert(read_holes.end(), t.excluded.begin(), t.excluded.end());
    if (plan.full_write) {
      if (auto s = allow_tree(*rules, "/", read_holes, all, walked); !s) return s;
    } else if (plan.full_read) {
      if (auto s = allow_tree(*rules, "/", read_holes, kReadRights, walked); !s) return s;
    }
    for (const auto& t : plan.read_trees) {
      if (auto s = allow_tree(*rules, t.root, t.excluded, kReadRights, walked, &plan); !s) return s;
    }
    for (const auto& t : plan.write_trees) {
      // Holes in a writable tree are the unreadable paths inside it; the
      // read-only ones are overlays below.
      std::vector<std::string> holes = t.excluded;
      for (const auto& h : read_holes)
        if (below(h, t.root)) holes.push_back(h);
      if (auto s = allow_tree(*rules, t.root, holes, all, walked, &plan); !s) return s;
    }
    for (const auto& f : plan.read_files)
      if (auto s = allow_file(*rules, f, kReadRights, plan); !s) return s;
    for (const auto& f : plan.read_write_files)
      if (auto s = allow_file(*rules, f, kReadRights | kWriteFile | kTruncate | kIoctlDev, plan); !s) return s;
  }

  // Before anything is started for the command (the keeper, the relay, the
  // supervisor), which the share then holds too, and before the user
  // namespace, which takes the process limit as the ceiling of the user's
  // tasks for every fork inside.
  auto tasks = hold_tasks();
  if (!tasks) return std::move(tasks).error();

  // Outside the namespaces, where it can see and kill every process made in
  // them; given the user namespace once it is made.
  file::UniqueFd ender;
  if (leftovers.run_completed >= 0) {
    auto e = start_ender(getppid(), leftovers.run_completed);
    if (!e) return std::move(e).error();
    ender = std::move(*e);
  }

  // Before the namespaces: what is made for the run must be made on the
  // host, and its keeper stay outside.
  file::UniqueFd keeper;
  if (may_hold_names(plan, kernel)) {
    if (auto held = hold_names(plan.supervision.held_names, plan.supervision.made_names)) {
      auto k = start_name_keeper(std::move(*held));
      if (!k) return std::move(k).error();
      keeper = std::move(*k);
    }
  }

  const bool private_net = plan.network != ConfinementPlan::Network::Full;
  int channel = -1;
  if (plan.network == ConfinementPlan::Network::LoopbackPorts &&
      !(plan.loopback_tcp_ports.empty() && plan.loopback_udp_ports.empty())) {
    auto ch = start_relay();
    if (!ch) return std::move(ch).error();
    channel = *ch;
  }
  leave_callers_terminal();
  const std::string cwd = working_directory();
  auto terminals = devpts_mounts();
  if (!terminals) return std::move(terminals).error();
  if (auto s = enter_namespaces(private_net); !s) return s;
  if (ender) {
    if (auto s = hand_namespace_to_ender(ender.get()); !s) return s;
    ender.reset();
  }
  if (auto s = apply_mounts(plan); !s) return s;
  if (auto s = private_mqueue_mount(); !s) return s;
  if (auto s = private_terminals(*terminals); !s) return s;
  if (fs_rules)
    if (auto s = allow_own_terminals(*rules); !s) return s;
  reenter_working_directory(cwd);
  if (channel >= 0) {
    if (auto s = loopback_up(); !s) return s;
    if (auto s = open_inside(channel, plan); !s) return s;
    close(channel);
  }
  if (auto s = drop_capabilities(); !s) return s;

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sys_error("setting no_new_privs");
  if (rules && syscall(SYS_landlock_restrict_self, rules->fd(), 0) != 0)
    return sys_error("enforcing the Landlock ruleset");
  // Last: the supervisor is forked into the finished sandbox, so that it
  // makes each call under the same rules as the command.
  // Where the names did not come out held, the supervisor decides them as
  // before and the keeper may let go at once.
  ConfinementPlan::Supervision supervision = checked(plan.supervision);
  // Names that would make a repository in a root that keeps its own are
  // decided whether or not the rest are held.
  if (keeper && names_held_by_kernel(supervision)) {
    if (supervision.repository_free_roots.empty()) supervision.files = false;
  } else {
    keeper.reset();
  }
  if (auto s = install_supervision(supervision, policy, keeper.get()); !s) return s;
  return {};
}

std::vector<std::string> describe(const ConfinementPlan& plan, const KernelSupport& kernel) {
  std::vector<std::string> out;
  out.push_back(fmt::format("kernel: Landlock ABI {}, user namespaces {}", kernel.landlock_abi,
                            kernel.user_namespaces ? "available" : "unavailable"));
  if (!needs_filesystem_rules(plan)) {
    out.push_back("filesystem: unrestricted");
  } else {
    out.push_back(fmt::format("filesystem (Landlock): read {}, write {}",
                              plan.full_read ? "everywhere" : "only below the listed roots",
                              plan.full_write ? "everywhere" : "only below the listed roots"));
    for (const auto& t : plan.read_trees) {
      out.push_back("  read " + t.root);
      for (const auto& x : t.excluded) out.push_back("    except " + x);
    }
    for (const auto& t : plan.write_trees) {
      out.push_back("  write " + t.root);
      for (const auto& x : t.excluded) out.push_back("    except " + x);
    }
    for (const auto& f : plan.read_files) out.push_back("  read file " + f);
    for (const auto& f : plan.read_write_files) out.push_back("  read and write file " + f);
  }
  out.push_back(
      "user namespace: the caller's own uid and gid mapped, as root too; every capability dropped (effective, "
      "permitted, inheritable, bounding and ambient sets) with the securebits locked, so uid 0 regains none at exec");
  out.push_back("hostname: private UTS namespace");
  out.push_back(
      "IPC: private namespace (no System V shared memory, semaphores or message queues of the host's; POSIX message "
      "queues its own, /dev/mqueue mounted anew)");
  out.push_back(
      "terminal: a new session, without the caller's controlling terminal (a process group leader only lets go of "
      "it); /dev/pts a devpts instance of the sandbox's own, where /dev/ptmx makes the command's terminals (the "
      "host's are out of reach by name); the terminals given as standard streams and /dev/tty stay usable");
  if (remounts_read_only(plan)) {
    out.push_back(
        "mounts: everything remounted read-only (no mode, owner, time or extended-attribute changes); bound back "
        "writable, without devices or set-id programs:");
    for (const auto& p : writable_places(plan)) out.push_back("  " + p);
  } else {
    out.push_back("mounts: left writable (write access everywhere)");
  }
  for (const auto& p : plan.read_only_overlays)
    out.push_back(
        "read-only in every writable root that contains it (a read-only bind mount where it exists; where absent, "
        "held or decided as below): " +
        p);
  for (const auto& p : plan.pinned_dirs) out.push_back("pinned against rename and removal: " + p);
  switch (plan.network) {
    case ConfinementPlan::Network::Full: out.push_back("network: unrestricted"); break;
    case ConfinementPlan::Network::None:
      out.push_back("network: private namespace with no interface up (no TCP or UDP, loopback included)");
      break;
    case ConfinementPlan::Network::LoopbackPorts: {
      std::string ports;
      for (auto p : plan.loopback_tcp_ports) ports += fmt::format(" tcp:{}", p);
      for (auto p : plan.loopback_udp_ports) ports += fmt::format(" udp:{}", p);
      out.push_back("network: private namespace; only 127.0.0.1 ports relayed to the host:" + ports);
      break;
    }
  }
  if (kernel.landlock_abi >= 6) out.push_back("signals: only to processes in the same sandbox");
  out.push_back(describe_task_hold());
  out.push_back(
      "watches: the user namespace's inotify instances and watches and fanotify groups and marks lowered to half of "
      "the user's limits, which the kernel counts against those too");
  if (may_hold_names(plan, kernel)) {
    std::string names;
    for (const auto& n : plan.supervision.held_names) names += " " + n;
    out.push_back(
        "refused names held by the kernel, each a read-only mount (one absent is made for the run, an empty directory "
        "marked as made for a sandbox, and removed once no process of any sandbox holding it is left, unless filled "
        "meanwhile)" +
        std::string(plan.supervision.repository_free_roots.empty()
                        ? "; where each is in place once the mounts are, the supervisor's lines about files below do "
                          "not apply and no file call is watched:"
                        : "; the supervisor still decides every name that would make a repository (below):") +
        names);
  }
  auto supervision = describe_supervision(plan.supervision);
  out.insert(out.end(), supervision.begin(), supervision.end());
  return out;
}

}  // namespace seatbelt
