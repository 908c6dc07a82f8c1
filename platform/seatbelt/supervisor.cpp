#include "platform/seatbelt/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file/unique_fd.hpp"
#include "platform/seatbelt/beside.hpp"
#include "platform/seatbelt/caller.hpp"
#include "platform/seatbelt/held_names.hpp"
#include "platform/seatbelt/seccomp_filter.hpp"
#include "platform/seatbelt/sys_error.hpp"

namespace seatbelt {
namespace {

using FileType = CallPolicy::FileType;

// Newer than the distribution's headers: the caller and the supervisor hand
// the processor to each other on a notification and its answer, instead of
// each waking the other up elsewhere (most of a watched call's cost).
constexpr unsigned long kNotifSetFlags = SECCOMP_IOW(4, std::uint64_t);
constexpr std::uint64_t kSyncWakeUp = 1;

using file::UniqueFd;

// ---- the answer to one watched call -------------------------------------

// What the call returns: a value, an errno, or a descriptor placed in the
// caller's table.
struct Reply {
  std::int64_t value = 0;
  int error = 0;
  UniqueFd send_fd;
  bool cloexec = false;
  bool proceed = false;  // the kernel makes the call as the caller asked (one without a pointer)
};
Reply failed(int e) {
  Reply r;
  r.error = e;
  return r;
}
Reply done(std::int64_t value) {
  Reply r;
  r.value = value;
  return r;
}
Reply from(long rc) { return rc < 0 ? failed(errno) : done(rc); }

// ---- paths, resolved by the kernel in the supervisor -----------------------

// The supervisor's own /proc/self/fd, opened once: every decision reads a
// link there, and looking the directory up each time costs more than the read.
int own_fd_dir = -1;

std::string fd_path(int fd) {
  char buf[PATH_MAX + 1];
  char name[16];
  auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
  *end = '\0';
  ssize_t n = own_fd_dir >= 0 ? readlinkat(own_fd_dir, name, buf, PATH_MAX)
                              : readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether a held file was removed since it was opened, told by its own link
// count: the " (deleted)" the kernel appends to such a file's path is a name
// a live folder may bear as well. Asked after the path was read, so a path
// read from a file not removed by now names where it lay.
bool removed(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// The directory that holds a path's last component, opened here, and the
// component itself: the call is then made on (directory, name), so a link
// swapped in above the name after the check changes nothing.
struct Target {
  UniqueFd dir;
  std::string name;
  std::string path;  // the directory's real path joined with the name
  bool trailing_slash = false;
  bool dot = false;  // the last component is "." or ".."
};

// The supervisor resolves paths as itself: in /proc, "self", the descriptor
// links and the other magic links would answer for the supervisor (its
// memory, its environment, its open files), not for the caller. So no path
// it resolves crosses a magic link, and nothing it reaches may lie in /proc:
// such a call is refused (nothing is ever created there anyway).
constexpr std::uint64_t kNoMagic = RESOLVE_NO_MAGICLINKS;

bool in_proc(int fd) {
  struct statfs sf {};
  return fstatfs(fd, &sf) != 0 || sf.f_type == PROC_SUPER_MAGIC;
}

// With `real_path` false the directory's real path is not looked up (`path` stays
// empty): for a name made without a decision.
int resolve(Caller& c, int dirfd, std::string path, std::uint64_t resolve_flags, Target& t, bool real_path = true) {
  if (path.empty()) return ENOENT;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    t.trailing_slash = true;
  }
  std::string parent;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    t.name = path;
  } else {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    t.name = path.substr(slash + 1);
  }
  if (t.name.empty() || t.name == "." || t.name == "..") {
    t.dot = true;
    if (t.name.empty()) t.name = ".";
  }
  UniqueFd base;
  if (path[0] != '/' || resolve_flags != 0) {
    if (int e = c.dir(dirfd, base); e) return e;
  }
  if (parent == "." && base.get() >= 0) {
    // A name in the directory the call starts from: that directory itself
    // (a plain file there fails below, as the kernel's lookup would).
    t.dir = std::move(base);
  } else {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = resolve_flags | kNoMagic;
    int d = static_cast<int>(
        syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, parent.c_str(), &how, sizeof how));
    if (d < 0) return errno;
    t.dir.reset(d);
  }
  const int d = t.dir.get();
  if (!real_path) return 0;
  if (in_proc(d)) return EPERM;
  std::string real = fd_path(d);
  if (real.empty() || real[0] != '/' || removed(d)) return ENOENT;
  t.path = real == "/" ? "/" + t.name : real + "/" + t.name;
  return 0;
}

FileType type_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFBLK: return FileType::BlockDevice;
    default: return FileType::Regular;
  }
}

// The last component of a path without a trailing slash, or nothing for "."
// and "..", which make and remove no name.
std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "." || name == ".." ? std::string_view() : name;
}

// ---- where a link leads ----------------------------------------------------

// A path's components, "." left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && path.substr(i, j - i) != ".") out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// An absolute path by its letters, each ".." leaving the folder before it.
std::string lexical(std::string_view path) {
  std::vector<std::string> kept;
  for (auto& c : components(path)) {
    if (c != "..") {
      kept.push_back(std::move(c));
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out;
  for (const auto& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

// A judged link's target: absolute with no "..", or relative with every
// ".." first. Where such a link leads then depends on where it lies and on
// the names it goes down through, never on a "..", taken after a link, that
// a later link changes.
struct LinkShape {
  bool absolute = false;
  std::size_t climb = 0;  // the leading ".."
};
std::optional<LinkShape> link_shape(std::string_view target) {
  if (target.empty()) return std::nullopt;
  LinkShape s;
  s.absolute = target[0] == '/';
  bool named = false;
  for (const auto& c : components(target)) {
    if (c != "..") {
      named = true;
    } else if (named || s.absolute) {
      return std::nullopt;
    } else {
      ++s.climb;
    }
  }
  return s;
}

// Where an absolute path leads as the kernel takes it now: its longest part
// that exists, at its real place, and the rest by the letters. Empty when
// that lies in /proc or cannot be told.
std::string kernel_place(const std::string& path) {
  const auto parts = components(path);
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) prefix += "/" + parts[i];
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kNoMagic;
    UniqueFd fd(
        static_cast<int>(syscall(SYS_openat2, AT_FDCWD, prefix.empty() ? "/" : prefix.c_str(), &how, sizeof how)));
    if (!fd) continue;
    if (in_proc(fd.get())) return {};
    std::string real = fd_path(fd.get());
    if (real.empty() || real[0] != '/') return {};
    for (std::size_t i = n; i < parts.size(); ++i) real += "/" + parts[i];
    return lexical(real);
  }
  return {};
}

// ---- the supervisor --------------------------------------------------------

constexpr int kMaxWorkers = 256;
constexpr std::size_t kMaxSend = 4 << 20;  // bytes one supervised send carries
constexpr int kMaxLinkHops = 40;
// The walk of a folder moved within a root whose links are judged.
constexpr std::size_t kMovedEntries = 1'000'000;
constexpr std::size_t kMovedDepth = 128;
// The walk of a folder where it arrived: room past the first walk's bound
// for what another sandbox's command adds to it meanwhile.
constexpr std::size_t kArrivedEntries = 2 * kMovedEntries;
constexpr std::size_t kArrivedDepth = 2 * kMovedDepth;

class Supervisor {
 public:
  Supervisor(int listener, const ConfinementPlan::Supervision& s, const CallPolicy& policy)
      : listener_(listener), s_(s), policy_(policy) {}

  [[noreturn]] void run() {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) _exit(1);
    notif_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
    resp_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    ioctl(listener_, kNotifSetFlags, kSyncWakeUp);  // older kernels: the ordinary wake-up
    // This thread is the first worker: no thread is started for a command
    // that makes no watched call. A worker ends the process when the last
    // process under the filter is gone.
    workers_.fetch_add(1);
    worker();
  }

 private:
  void spawn() {
    if (workers_.fetch_add(1) >= kMaxWorkers) {
      workers_.fetch_sub(1);
      return;
    }
    std::thread([this] { worker(); }).detach();
  }

  bool gone() const {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
  }

  // A name that no rule can refuse wherever the kernel lets the command make
  // (or remove) it: the call is made at once, on the copied path, without
  // looking up where its directory is.
  bool quick(std::string_view name, bool removal) const {
    if (!(removal ? s_.quick_remove : s_.quick_create) || name.empty()) return false;
    return !std::binary_search(s_.decided_names.begin(), s_.decided_names.end(), name);
  }
  bool quick(const std::string& path, bool removal) const {
    return path.find_first_not_of('/') != std::string::npos && path.back() != '/' && quick(last_name(path), removal);
  }

  // A call that may wait (a peer, a FIFO) keeps a spare worker receiving.
  void may_block() {
    if (idle_.load() == 0) spawn();
  }

  [[noreturn]] void worker() {
    // Each worker has its own current directory, for binding by name.
    unshare(CLONE_FS);
    std::vector<char> buf(notif_size_), resp_buf(resp_size_);
    while (true) {
      std::memset(buf.data(), 0, buf.size());
      ++idle_;
      // Waiting in the receive call itself: the caller's synchronous wake-up
      // reaches a receiver as it reaches a poller, and this way each call
      // costs one system call less.
      int rc = ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buf.data());
      --idle_;
      if (rc != 0) {
        // ENOENT: a call withdrawn before it was taken, or no process left
        // under the filter (the listener then reads as hung up).
        if (errno == ENOENT && gone()) _exit(0);
        if (errno == EINTR || errno == ENOENT) continue;
        // A listener we can no longer read would leave the command stuck on
        // its next watched call. Ending closes it, and the kernel then fails
        // those calls instead.
        _exit(70);
      }
      const auto& n = *reinterpret_cast<const seccomp_notif*>(buf.data());
      Caller c(listener_, n, cache_);
      cache_.called(c.tid());
      Reply r = handle(c);
      if (r.send_fd.get() >= 0) {
        seccomp_notif_addfd add{};
        add.id = n.id;
        add.flags = SECCOMP_ADDFD_FLAG_SEND;
        add.srcfd = static_cast<std::uint32_t>(r.send_fd.get());
        add.newfd_flags = r.cloexec ? O_CLOEXEC : 0;
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) continue;
        r = failed(errno == ENOENT ? EINTR : errno);  // gone, or its table is full
      }
      std::memset(resp_buf.data(), 0, resp_buf.size());
      auto& resp = *reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
      resp.id = n.id;
      resp.val = r.error ? 0 : r.value;
      resp.error = r.error ? -r.error : 0;
      if (r.proceed) resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  Reply handle(Caller& c) {
    const int nr = c.nr();
    switch (nr) {
#ifdef __NR_mkdir
      case __NR_mkdir: return make(c, AT_FDCWD, c.arg(0), S_IFDIR | (c.arg(1) & 07777), 0);
      case __NR_mknod: return make(c, AT_FDCWD, c.arg(0), static_cast<mode_t>(c.arg(1)), c.arg(2));
      case __NR_symlink: return symlink(c, c.arg(0), AT_FDCWD, c.arg(1));
      case __NR_link: return link(c, AT_FDCWD, c.arg(0), AT_FDCWD, c.arg(1), 0);
      case __NR_rename: return rename(c, AT_FDCWD, c.arg(0), AT_FDCWD, c.arg(1), 0);
      case __NR_unlink: return remove(c, AT_FDCWD, c.arg(0), 0);
      case __NR_rmdir: return remove(c, AT_FDCWD, c.arg(0), AT_REMOVEDIR);
      case __NR_creat: return open_file(c, AT_FDCWD, c.arg(0), O_CREAT | O_WRONLY | O_TRUNC, c.arg(1), 0);
      case __NR_open: return open_file(c, AT_FDCWD, c.arg(0), c.int_arg(1), c.arg(2), 0);
#endif
#ifdef __NR_renameat
      case __NR_renameat: return rename(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), 0);
#endif
      case __NR_mkdirat: return make(c, c.int_arg(0), c.arg(1), S_IFDIR | (c.arg(2) & 07777), 0);
      case __NR_mknodat: return make(c, c.int_arg(0), c.arg(1), static_cast<mode_t>(c.arg(2)), c.arg(3));
      case __NR_symlinkat: return symlink(c, c.arg(0), c.int_arg(1), c.arg(2));
      case __NR_linkat: return link(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), c.int_arg(4));
      case __NR_renameat2:
        return rename(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), static_cast<unsigned>(c.arg(4)));
      case __NR_unlinkat: return remove(c, c.int_arg(0), c.arg(1), c.int_arg(2));
      case __NR_openat: return open_file(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), 0);
      case __NR_openat2: return openat2(c);
      case __NR_bind: return bind(c);
      case __NR_umask: {
        // Nothing to decide; the kept umasks are forgotten before it is made.
        cache_.umask_changing(c.tid());
        Reply r;
        r.proceed = true;
        return r;
      }
      case __NR_connect: return connect(c);
      case __NR_sendto: return sendto(c);
      case __NR_sendmsg: return sendmsg(c);
      default: return failed(ENOSYS);
    }
  }

  // mkdir and mknod.
  Reply make(Caller& c, int dirfd, std::uint64_t path_addr, mode_t mode, std::uint64_t dev) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    Target t;
    const bool decided = !quick(path, false);
    if (int e = resolve(c, dirfd, path, 0, t, decided); e) return failed(e);
    const bool dir = (mode & S_IFMT) == S_IFDIR;
    if (t.dot) return failed(EEXIST);
    if (t.trailing_slash && !dir) return failed(ENOENT);
    mode_t type = (mode & S_IFMT) ? (mode & S_IFMT) : S_IFREG;
    if (decided && !policy_.may_create(t.path, type_of(type))) return failed(EPERM);
    mode_t perms = mode & 07777 & ~c.umask();
    if (dir) return from(mkdirat(t.dir.get(), t.name.c_str(), perms));
    return from(mknodat(t.dir.get(), t.name.c_str(), (mode & S_IFMT) | perms, static_cast<dev_t>(dev)));
  }

  // The name a call is to make: read, resolved, and not "." or "..".
  // With `decided` false (a symbolic link's name no rule can refuse) the
  // directory's real path is not looked up.
  int new_name(Caller& c, int dirfd, std::uint64_t addr, Target& t, bool* decided = nullptr) {
    std::string path;
    if (int e = c.read_string(addr, path); e) return e;
    if (decided) *decided = !quick(path, false);
    if (int e = resolve(c, dirfd, path, 0, t, !decided || *decided); e) return e;
    return t.dot || t.trailing_slash ? EEXIST : 0;
  }

  Reply symlink(Caller& c, std::uint64_t target_addr, int dirfd, std::uint64_t path_addr) {
    std::string target;
    if (int e = c.read_string(target_addr, target); e) return failed(e);
    Target t;
    bool decided = true;
    // Where roots keep their repositories every link is judged.
    const bool judged = judges_any();
    if (int e = new_name(c, dirfd, path_addr, t, judged ? nullptr : &decided); e) return failed(e);
    if (decided && !(policy_.may_create(t.path, FileType::Symlink) && policy_.may_bring_in(t.path)))
      return failed(EPERM);
    std::unique_lock lock(links_, std::defer_lock);
    if (judged && policy_.judges_links(t.path)) {
      lock.lock();
      if (!leads_well(folder_of(t), target)) return failed(EPERM);
    }
    if (symlinkat(target.c_str(), t.dir.get(), t.name.c_str()) != 0) return failed(errno);
    if (judged && taken_back(t.dir.get(), t.name)) return failed(EPERM);
    return done(0);
  }

  // ---- links judged again after the fact ----
  //
  // The judgements above are made one at a time within this sandbox only.
  // Another sandbox on the same workspace (a second run, or what an earlier
  // run left running) has a supervisor of its own: it may lay a link in a
  // folder after this one walked the folder and before it moved it, or judge
  // its link where the folder lay and make it once this one had moved the
  // folder. A lock every sandbox's supervisor takes on the workspace cannot
  // close that: whatever can open the folder (a leftover of an earlier run,
  // another user) could hold such a lock for good and stop every later run's
  // links and moves. So no judgement waits for another process. Instead,
  // every call that brings a link to a place (made, hard-linked, renamed, or
  // carried by a folder moved) is judged again once it is done, where the
  // link then lies, through the descriptors the call was made on; a link that
  // leads badly from there is taken back (removed), and a folder whose links
  // cannot all be judged again goes back where it came from.
  //
  // Every interleaving is caught: of a link's last arrival and the last move
  // of a folder above it, the later one is followed by a judgement that sees
  // the link where it stays. After a move, the walk of the folder where it
  // arrived starts after the link was laid, and the link's name no longer
  // changes, so the walk meets it; after a link's arrival, its own judgement
  // reads where its folder lies at that moment, which is where it stays. A
  // link that leads badly lives only between its call and that judgement,
  // and cannot be carried on meanwhile: every call that would move or link
  // it is judged in the same way.

  // The link `name` in `dir`, judged again where the folder lies now (read
  // from the descriptor) and removed if it leads badly from there or if
  // where that is cannot be told. True when it was removed.
  bool taken_back(int dir, const std::string& name) const {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    const std::string folder = fd_path(dir);
    if (removed(dir)) return false;  // a removed folder holds no name
    const bool known = !folder.empty() && folder[0] == '/';
    if (known && !policy_.judges_links(folder == "/" ? "/" + name : folder + "/" + name)) return false;
    char buf[PATH_MAX + 1];
    ssize_t n = readlinkat(dir, name.c_str(), buf, PATH_MAX);
    if (n < 0) return false;
    if (known && leads_well(folder, std::string(buf, static_cast<std::size_t>(n)))) return false;
    return take_back(dir, name.c_str());
  }

  // Removes a link a judgement after the fact found leading badly. No call
  // removes a name only while it is the file judged: a file exchanged for it
  // in the moment between goes instead, which is never a folder and lies
  // where this sandbox may write (a kept entry is a read-only mount).
  static bool take_back(int dir, const char* name) {
    struct stat st {};
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) && unlinkat(dir, name, 0) == 0;
  }

  // Whether a link to `target` lying in `folder` (a real path: its letters
  // climb as the kernel climbs) leads where the policy lets it: by the
  // letters, and as the kernel takes them now.
  bool leads_well(const std::string& folder, const std::string& target) const {
    auto shape = link_shape(target);
    if (!shape) return false;
    const std::string place = lexical(shape->absolute ? target : folder + "/" + target);
    const std::string real = kernel_place(place);
    return !real.empty() && policy_.may_lead_to(place) && policy_.may_lead_to(real);
  }

  // The link named `name` in `dir`, given the name `to`: judged where it will lie.
  bool link_leads_well(int dir, const std::string& name, const Target& to) const {
    char buf[PATH_MAX + 1];
    ssize_t n = readlinkat(dir, name.c_str(), buf, PATH_MAX);
    if (n < 0) return false;
    return leads_well(folder_of(to), std::string(buf, static_cast<std::size_t>(n)));
  }

  static std::string folder_of(const Target& t) {
    const std::size_t cut = t.path.size() - t.name.size() - 1;
    return cut == 0 ? "/" : t.path.substr(0, cut);
  }

  // A folder (`name` in `dir`) about to be moved to `to`: every link below it
  // whose target reaches outside it (an absolute one, a relative one
  // climbing past it) leads elsewhere from there, and is judged there. A
  // folder past the walk's bound is not moved.
  bool moved_links_lead_well(int dir, const std::string& name, const Target& to) const {
    UniqueFd top(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return top && walk_links(std::move(top), to.path, false);
  }

  // What lies at `name` in `dir` once a call moved it there, judged again
  // where it now lies: a link, or every outward link below a folder, taken
  // back if it leads badly from there. False when a folder's walk could not
  // be finished (past its bound, or a folder below it that cannot be read);
  // `folder` then holds its identity.
  bool arrived_well(int dir, const std::string& name, struct stat& folder) const {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone on meanwhile
    if (S_ISLNK(st.st_mode)) {
      taken_back(dir, name);
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    UniqueFd top(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;  // replaced by another's arrival
    if (fstat(top.get(), &folder) != 0) return false;
    std::string place = fd_path(top.get());
    if (removed(top.get())) return true;
    // From a place that cannot be told, every outward link is taken back.
    if (!place.empty() && place[0] == '/' && !policy_.judges_links(place)) return true;
    return walk_links(std::move(top), std::move(place), true);
  }

  // The walk of a folder (`top`, opened) whose place is `place`: every link
  // below it whose target reaches outside it is judged from there. Before a
  // move (`arrived` false) the first link that leads badly ends the walk
  // with false. Where the folder arrived (`arrived` true), such a link is
  // taken back and the walk goes on; a name gone or replaced meanwhile is
  // passed over (whatever replaced it arrived by a call judged in turn), and
  // the bound leaves room for what other processes add meanwhile.
  bool walk_links(UniqueFd top, std::string place, bool arrived) const {
    struct Level {
      DIR* d;
      std::string path;  // where it lies, or will lie
      std::size_t depth;
    };
    const bool known = !place.empty() && place[0] == '/';
    const std::size_t max_entries = arrived ? kArrivedEntries : kMovedEntries;
    const std::size_t max_depth = arrived ? kArrivedDepth : kMovedDepth;
    auto gone = [&](int e) { return arrived && (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EINVAL); };
    std::vector<Level> stack;
    auto push = [&](int fd, std::string path, std::size_t depth) {
      DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
      if (!d) {
        if (fd >= 0) close(fd);
        return false;
      }
      stack.push_back({d, std::move(path), depth});
      return true;
    };
    bool ok = push(top.release(), std::move(place), 0);
    std::size_t entries = 0;
    while (ok && !stack.empty()) {
      errno = 0;
      dirent* e = readdir(stack.back().d);
      if (!e) {
        ok = errno == 0;
        closedir(stack.back().d);
        stack.pop_back();
        continue;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++entries > max_entries) {
        ok = false;
        break;
      }
      const Level& at = stack.back();
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(at.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (gone(errno)) continue;
          ok = false;
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        if (at.depth >= max_depth) {
          ok = false;
          break;
        }
        int fd = openat(dirfd(at.d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && gone(errno)) continue;
        ok = push(fd, at.path + "/" + e->d_name, at.depth + 1);
      } else if (type == DT_LNK) {
        char buf[PATH_MAX + 1];
        ssize_t len = readlinkat(dirfd(at.d), e->d_name, buf, PATH_MAX);
        if (len < 0 && gone(errno)) continue;
        const std::string target(buf, static_cast<std::size_t>(std::max<ssize_t>(len, 0)));
        auto shape = link_shape(target);
        const bool well = len > 0 && shape &&
                          ((!shape->absolute && shape->climb <= at.depth) || (known && leads_well(at.path, target)));
        if (well) continue;
        if (!arrived) {
          ok = false;
          break;
        }
        take_back(dirfd(at.d), e->d_name);
      }
    }
    for (auto& l : stack) closedir(l.d);
    return ok;
  }

  // A folder whose links could not all be judged where it arrived (its
  // identity `moved`) goes back: to its old name, else to a new name of no
  // one's guessing beside it. Nothing is done once it lies elsewhere (whoever
  // moved it on judges it there).
  static void put_back(const Target& from_t, const Target& to, const struct stat& moved) {
    struct stat st {};
    if (fstatat(to.dir.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != moved.st_dev ||
        st.st_ino != moved.st_ino)
      return;
    if (renameat2(to.dir.get(), to.name.c_str(), from_t.dir.get(), from_t.name.c_str(), RENAME_NOREPLACE) == 0) return;
    std::uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return;
    const std::string aside = fmt::format(".{}.moved-back-{:016x}", from_t.name.substr(0, 200), nonce);
    renameat2(to.dir.get(), to.name.c_str(), from_t.dir.get(), aside.c_str(), RENAME_NOREPLACE);
  }

  // Follows the last component while it is a symbolic link, as the kernel
  // would, deciding on each name it comes to.
  // A link to one of the caller's own descriptors ("/dev/stderr") ends the
  // walk with its number in `own`.
  int follow(Caller& c, Target& t, struct stat& st, bool& exists, int* own = nullptr) {
    for (int hops = 0;; ++hops) {
      exists = fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists) return errno == ENOENT ? 0 : errno;
      if (!S_ISLNK(st.st_mode)) return 0;
      if (hops >= kMaxLinkHops) return ELOOP;
      char buf[PATH_MAX + 1];
      ssize_t n = readlinkat(t.dir.get(), t.name.c_str(), buf, PATH_MAX);
      if (n <= 0) return n == 0 ? ENOENT : errno;
      std::string link(buf, static_cast<std::size_t>(n));
      if (own && (*own = own_descriptor(link)) >= 0) return 0;
      // A relative target starts from the link's own directory.
      Target next;
      if (link[0] == '/') {
        if (int e = resolve(c, AT_FDCWD, link, 0, next); e) return e;
      } else {
        std::string base = fd_path(t.dir.get());
        if (int e = resolve(c, AT_FDCWD, (base == "/" ? "" : base) + "/" + link, 0, next); e) return e;
      }
      if (next.dot) return EISDIR;
      t = std::move(next);
    }
  }

  Reply open_file(Caller& c, int dirfd, std::uint64_t path_addr, int flags, std::uint64_t mode,
                  std::uint64_t resolve_flags) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    if (flags & O_PATH) {  // the kernel ignores O_CREAT here: nothing is made
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      how.resolve = resolve_flags;
      return open_as_asked(c, dirfd, path, how);
    }
    // Flags openat2 takes as open does (it refuses bits open would ignore).
    constexpr int kPlainFlags = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_SYNC |
                                O_DSYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC;
    if (!(flags & ~kPlainFlags) && quick(path, false)) {
      // Made only if absent, in one call on the copied path: a name that
      // exists (a file to open, a link to follow) is decided below.
      UniqueFd base;
      if (path[0] != '/' || resolve_flags != 0) {
        if (int e = c.dir(dirfd, base); e) return failed(e);
      }
      open_how how{};
      how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags | O_EXCL));
      how.mode = mode & 07777 & ~c.umask();
      how.resolve = resolve_flags | kNoMagic;
      int fd = static_cast<int>(
          syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
      if (fd >= 0) {
        Reply r;
        r.send_fd.reset(fd);
        r.cloexec = flags & O_CLOEXEC;
        return r;
      }
      if ((errno != EEXIST && errno != ELOOP) || (flags & O_EXCL)) return failed(errno);
    }
    const int access = flags & O_ACCMODE;
    const bool no_follow = (flags & (O_NOFOLLOW | O_EXCL)) || (resolve_flags & RESOLVE_NO_SYMLINKS);
    if (!no_follow) {
      if (int own = own_descriptor(path); own >= 0) return reopen(c, own, flags);
    }
    for (int attempt = 0; attempt < kMaxLinkHops; ++attempt) {
      Target t;
      if (int e = resolve(c, dirfd, path, resolve_flags, t); e) return failed(e);
      if (t.dot || t.trailing_slash) return failed(EISDIR);
      // With O_EXCL nothing existing is opened: the creation alone decides,
      // and the kernel says whether the name was taken (what an unpacker
      // does for every file, so one call less matters).
      if (flags & O_EXCL) {
        if (!policy_.may_create(t.path, FileType::Regular)) {
          struct stat st {};
          return failed(fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : EPERM);
        }
        int fd =
            openat(t.dir.get(), t.name.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode & 07777 & ~c.umask()));
        if (fd < 0) return failed(errno);
        Reply r;
        r.send_fd.reset(fd);
        r.cloexec = flags & O_CLOEXEC;
        return r;
      }
      struct stat st {};
      bool exists = fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) return failed(errno);
      if (exists && S_ISLNK(st.st_mode) && !no_follow) {
        int own = -1;
        if (int e = follow(c, t, st, exists, &own); e) return failed(e);
        if (own >= 0) return reopen(c, own, flags);
      }
      int fd;
      if (exists) {
        if (flags & O_EXCL) return failed(EEXIST);
        if (!policy_.may_use_existing(t.path, access != O_WRONLY, access != O_RDONLY)) return failed(EPERM);
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) may_block();
        // Opened without creating: a name that vanished since is looked at again.
        fd = openat(t.dir.get(), t.name.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) continue;
      } else {
        if (!policy_.may_create(t.path, FileType::Regular)) return failed(EPERM);
        // Created only if it is still absent: never an open the decision was not about.
        fd = openat(t.dir.get(), t.name.c_str(), flags | O_EXCL | O_NOFOLLOW,
                    static_cast<mode_t>(mode & 07777 & ~c.umask()));
        if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) continue;
      }
      if (fd < 0) return failed(errno);
      Reply r;
      r.send_fd.reset(fd);
      r.cloexec = flags & O_CLOEXEC;
      return r;
    }
    return failed(ELOOP);
  }

  // "/proc/self/fd/N" (and "/dev/fd/N", "/proc/thread-self/fd/N", where
  // "/dev/stdout" and its kin lead) names the caller's descriptor N, not the
  // supervisor's: the file it holds is opened anew, as the kernel would for
  // the caller.
  static int own_descriptor(const std::string& path) {
    for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view digits = std::string_view(path).substr(prefix.size());
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return -1;
      return std::stoi(std::string(digits));
    }
    return -1;
  }

  Reply reopen(Caller& c, int n, int flags) {
    if (flags & O_EXCL) return failed(EEXIST);
    UniqueFd theirs;
    if (int e = c.fd(n, theirs); e) return failed(e);
    const int access = flags & O_ACCMODE;
    if (!policy_.may_use_existing(fd_path(theirs.get()), access != O_WRONLY, access != O_RDONLY)) return failed(EPERM);
    may_block();  // a FIFO or a terminal
    int fd = open(fmt::format("/proc/self/fd/{}", theirs.get()).c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
    if (fd < 0) return failed(errno);
    Reply r;
    r.send_fd.reset(fd);
    r.cloexec = flags & O_CLOEXEC;
    return r;
  }

  Reply openat2(Caller& c) {
    open_how how{};
    if (c.arg(3) < sizeof how) return failed(EINVAL);
    if (int e = c.read(c.arg(2), &how, sizeof how); e) return failed(e);
    const int dirfd = c.int_arg(0);
    if (how.flags & O_CREAT) return open_file(c, dirfd, c.arg(1), static_cast<int>(how.flags), how.mode, how.resolve);
    std::string path;
    if (int e = c.read_string(c.arg(1), path); e) return failed(e);
    return open_as_asked(c, dirfd, path, how);
  }

  // Nothing to decide: the open is made as asked, on copies of its arguments.
  Reply open_as_asked(Caller& c, int dirfd, const std::string& path, open_how how) {
    UniqueFd base;
    if (path.empty() || path[0] != '/' || how.resolve != 0) {
      if (int e = c.dir(dirfd, base); e) return failed(e);
    }
    how.resolve |= kNoMagic;
    int fd =
        static_cast<int>(syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0) return failed(errno);
    if (in_proc(fd)) {
      close(fd);
      return failed(EPERM);
    }
    Reply r;
    r.send_fd.reset(fd);
    r.cloexec = how.flags & O_CLOEXEC;
    return r;
  }

  Reply link(Caller& c, int olddirfd, std::uint64_t old_addr, int newdirfd, std::uint64_t new_addr, int flags) {
    std::string oldpath;
    if (int e = c.read_string(old_addr, oldpath); e) return failed(e);
    Target to;
    if (int e = new_name(c, newdirfd, new_addr, to); e) return failed(e);
    if ((flags & AT_EMPTY_PATH) && oldpath.empty()) {
      // A file the caller holds open: it can read it already.
      UniqueFd file;
      if (int e = c.fd(olddirfd, file); e) return failed(e);
      struct stat st {};
      if (fstat(file.get(), &st) != 0) return failed(errno);
      if (!policy_.may_create(to.path, type_of(st.st_mode)) || !policy_.may_bring_in(to.path)) return failed(EPERM);
      std::unique_lock lock(links_, std::defer_lock);
      if (S_ISLNK(st.st_mode) && policy_.judges_links(to.path)) {
        lock.lock();
        if (!link_leads_well(file.get(), "", to)) return failed(EPERM);
      }
      if (linkat(file.get(), "", to.dir.get(), to.name.c_str(), AT_EMPTY_PATH) != 0) return failed(errno);
      if (S_ISLNK(st.st_mode) && judges_any() && taken_back(to.dir.get(), to.name)) return failed(EPERM);
      return done(0);
    }
    Target from_t;
    if (int e = resolve(c, olddirfd, oldpath, 0, from_t); e) return failed(e);
    if (from_t.dot) return failed(EPERM);
    struct stat st {};
    bool exists = false;
    if (flags & AT_SYMLINK_FOLLOW) {
      if (int e = follow(c, from_t, st, exists); e) return failed(e);
    } else {
      exists = fstatat(from_t.dir.get(), from_t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!exists) return failed(ENOENT);
    // A new name for a file is a new way to read it.
    if (!policy_.may_use_existing(from_t.path, true, false) || !policy_.may_create(to.path, type_of(st.st_mode)) ||
        !policy_.may_bring_in(to.path))
      return failed(EPERM);
    std::unique_lock lock(links_, std::defer_lock);
    const bool a_link = !(flags & AT_SYMLINK_FOLLOW) && S_ISLNK(st.st_mode);
    if (a_link && policy_.judges_links(to.path)) {
      lock.lock();
      if (!link_leads_well(from_t.dir.get(), from_t.name, to)) return failed(EPERM);
    }
    if (linkat(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), 0) != 0) return failed(errno);
    if (a_link && judges_any() && taken_back(to.dir.get(), to.name)) return failed(EPERM);
    return done(0);
  }

  Reply rename(Caller& c, int olddirfd, std::uint64_t old_addr, int newdirfd, std::uint64_t new_addr, unsigned flags) {
    std::string oldpath, newpath;
    if (int e = c.read_string(old_addr, oldpath); e) return failed(e);
    if (int e = c.read_string(new_addr, newpath); e) return failed(e);
    Target from_t, to;
    if (int e = resolve(c, olddirfd, oldpath, 0, from_t); e) return failed(e);
    if (int e = resolve(c, newdirfd, newpath, 0, to); e) return failed(e);
    if (from_t.dot || to.dot) return failed(EBUSY);
    struct stat src {
    }, dst{};
    if (fstatat(from_t.dir.get(), from_t.name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if ((from_t.trailing_slash || to.trailing_slash) && !S_ISDIR(src.st_mode)) return failed(ENOTDIR);
    bool replaces = fstatat(to.dir.get(), to.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok = policy_.may_remove(from_t.path, type_of(src.st_mode)) &&
              policy_.may_create(to.path, type_of(src.st_mode)) && policy_.may_bring_in(to.path);
    if (ok && replaces) ok = policy_.may_remove(to.path, type_of(dst.st_mode));
    if (ok && (flags & RENAME_EXCHANGE) && replaces)
      ok = policy_.may_create(from_t.path, type_of(dst.st_mode)) && policy_.may_bring_in(from_t.path);
    if (!ok) return failed(EPERM);
    // A link, or a folder holding links, leads elsewhere from its new place.
    std::unique_lock lock(links_, std::defer_lock);
    auto arrives_well = [&](const Target& at, const Target& moved_to, const struct stat& what) {
      if (!policy_.judges_links(moved_to.path)) return true;
      if (!lock.owns_lock()) lock.lock();
      if (S_ISLNK(what.st_mode)) return link_leads_well(at.dir.get(), at.name, moved_to);
      if (S_ISDIR(what.st_mode)) return moved_links_lead_well(at.dir.get(), at.name, moved_to);
      return true;
    };
    if (!arrives_well(from_t, to, src)) return failed(EPERM);
    if ((flags & RENAME_EXCHANGE) && replaces && !arrives_well(to, from_t, dst)) return failed(EPERM);
    if (renameat2(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), flags) != 0)
      return failed(errno);
    if (!judges_any()) return done(0);
    // Judged again where each arrived (see "links judged again after the fact").
    struct stat moved {};
    if (!arrived_well(to.dir.get(), to.name, moved)) {
      if (flags & RENAME_EXCHANGE)
        renameat2(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_EXCHANGE);
      else
        put_back(from_t, to, moved);
      return failed(EPERM);
    }
    if ((flags & RENAME_EXCHANGE) && !arrived_well(from_t.dir.get(), from_t.name, moved)) {
      renameat2(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_EXCHANGE);
      return failed(EPERM);
    }
    return done(0);
  }

  // Whether any root of this sandbox has its links judged.
  bool judges_any() const { return !s_.repository_free_roots.empty(); }

  Reply remove(Caller& c, int dirfd, std::uint64_t path_addr, int flags) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    Target t;
    const bool dir = flags & AT_REMOVEDIR;
    if (quick(path, true)) {
      if (int e = resolve(c, dirfd, path, 0, t, false); e) return failed(e);
      return from(unlinkat(t.dir.get(), t.name.c_str(), dir ? AT_REMOVEDIR : 0));
    }
    if (int e = resolve(c, dirfd, path, 0, t); e) return failed(e);
    if (t.dot) return failed(dir ? (t.name == "." ? EINVAL : ENOTEMPTY) : EISDIR);
    struct stat st {};
    if (fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if (t.trailing_slash && !dir) return failed(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
    // What kind of file goes is fixed by the call: unlink never takes a directory.
    FileType type = dir ? FileType::Directory : type_of(st.st_mode);
    if (!policy_.may_remove(t.path, type)) return failed(EPERM);
    return from(unlinkat(t.dir.get(), t.name.c_str(), dir ? AT_REMOVEDIR : 0));
  }

  // ---- sockets ----

  struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    UniqueFd socket_file;  // a path socket, opened: sent to through /proc/self/fd
    sockaddr_un via{};
    socklen_t via_len = 0;
    const sockaddr* addr() const {
      return via_len ? reinterpret_cast<const sockaddr*>(&via) : reinterpret_cast<const sockaddr*>(&storage);
    }
    socklen_t size() const { return via_len ? via_len : len; }
  };

  static bool path_address(const Address& a, std::string& path) {
    if (a.storage.ss_family != AF_UNIX || a.len <= offsetof(sockaddr_un, sun_path)) return false;
    const auto& un = reinterpret_cast<const sockaddr_un&>(a.storage);
    std::size_t max = a.len - offsetof(sockaddr_un, sun_path);
    if (un.sun_path[0] == '\0') return false;  // abstract: the network namespace confines it
    path.assign(un.sun_path, strnlen(un.sun_path, max));
    return true;
  }

  int read_address(Caller& c, std::uint64_t addr, std::uint64_t len, Address& a) {
    if (len > sizeof a.storage) return EINVAL;
    a.len = static_cast<socklen_t>(len);
    return c.read(addr, &a.storage, a.len);
  }

  // A socket reached by path: the file is opened (following links, as
  // connect does), the decision is about where it really is, and the call
  // goes to that very file.
  int reach(Caller& c, Address& a) {
    std::string path;
    if (!path_address(a, path)) return 0;
    UniqueFd base;
    if (path[0] != '/') {
      if (int e = c.dir(AT_FDCWD, base); e) return e;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kNoMagic;
    int f =
        static_cast<int>(syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
    if (f < 0) return errno;
    a.socket_file.reset(f);
    if (in_proc(f)) return EPERM;
    std::string real = fd_path(f);
    if (real.empty() || !policy_.may_connect(real)) return EPERM;
    a.via.sun_family = AF_UNIX;
    auto text = fmt::format("/proc/self/fd/{}", f);
    std::memcpy(a.via.sun_path, text.c_str(), text.size() + 1);
    a.via_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return 0;
  }

  Reply connect(Caller& c) {
    Address a;
    UniqueFd sock;
    if (int e = read_address(c, c.arg(1), c.arg(2), a); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    may_block();
    return from(::connect(sock.get(), a.addr(), a.size()));
  }

  Reply bind(Caller& c) {
    Address a;
    UniqueFd sock;
    if (int e = read_address(c, c.arg(1), c.arg(2), a); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    std::string path;
    if (!path_address(a, path)) return from(::bind(sock.get(), a.addr(), a.size()));
    Target t;
    if (int e = resolve(c, AT_FDCWD, path, 0, t); e) return failed(e);
    if (t.dot || t.trailing_slash) return failed(EADDRINUSE);
    if ((s_.unix_bind || s_.unix_refused) && !policy_.may_bind(t.path)) return failed(EPERM);
    if (s_.files && !policy_.may_create(t.path, FileType::Socket)) return failed(EPERM);
    // Bound by its last name from its own directory, so that nothing above
    // it can be swapped; the socket's address reads as that name.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (t.name.size() >= sizeof un.sun_path) return failed(ENAMETOOLONG);
    std::memcpy(un.sun_path, t.name.c_str(), t.name.size() + 1);
    if (fchdir(t.dir.get()) != 0) return failed(errno);
    return from(::bind(sock.get(), reinterpret_cast<sockaddr*>(&un),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + t.name.size() + 1)));
  }

  Reply sendto(Caller& c) {
    Address a;
    UniqueFd sock;
    std::size_t len = std::min<std::uint64_t>(c.arg(2), kMaxSend);
    std::vector<char> data(len);
    if (int e = read_address(c, c.arg(4), c.arg(5), a); e) return failed(e);
    if (int e = c.read(c.arg(1), data.data(), len); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    may_block();
    return from(::sendto(sock.get(), data.data(), len, c.int_arg(3), a.addr(), a.size()));
  }

  // The whole message is copied: its address, its bytes (up to kMaxSend,
  // a short send as a stream socket may make) and the descriptors it passes,
  // taken from the caller. Credentials are the kernel's to add.
  Reply sendmsg(Caller& c) {
    msghdr m{};
    if (int e = c.read(c.arg(1), &m, sizeof m); e) return failed(e);
    Address a;
    if (m.msg_name && m.msg_namelen) {
      if (int e = read_address(c, reinterpret_cast<std::uint64_t>(m.msg_name), m.msg_namelen, a); e) return failed(e);
    }
    if (m.msg_iovlen > IOV_MAX) return failed(EMSGSIZE);
    std::vector<iovec> iov(m.msg_iovlen);
    if (int e = c.read(reinterpret_cast<std::uint64_t>(m.msg_iov), iov.data(), iov.size() * sizeof(iovec)); e)
      return failed(e);
    std::vector<char> data;
    for (const auto& v : iov) {
      std::size_t take = std::min(v.iov_len, kMaxSend - data.size());
      std::size_t at = data.size();
      data.resize(at + take);
      if (int e = c.read(reinterpret_cast<std::uint64_t>(v.iov_base), data.data() + at, take); e) return failed(e);
    }
    std::vector<char> control_in(std::min<std::size_t>(m.msg_controllen, 1 << 16));
    if (m.msg_control) {
      if (int e = c.read(reinterpret_cast<std::uint64_t>(m.msg_control), control_in.data(), control_in.size()); e)
        return failed(e);
    }
    std::vector<UniqueFd> passed;
    std::vector<char> control;
    if (int e = copy_control(c, control_in, control, passed); e) return failed(e);
    UniqueFd sock;
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    iovec one{data.data(), data.size()};
    msghdr out{};
    if (a.len) {
      out.msg_name = const_cast<sockaddr*>(a.addr());
      out.msg_namelen = a.size();
    }
    out.msg_iov = &one;
    out.msg_iovlen = 1;
    out.msg_control = control.empty() ? nullptr : control.data();
    out.msg_controllen = control.size();
    may_block();
    return from(::sendmsg(sock.get(), &out, c.int_arg(2)));
  }

  int copy_control(Caller& c, const std::vector<char>& in, std::vector<char>& out, std::vector<UniqueFd>& passed) {
    msghdr view{};
    view.msg_control = const_cast<char*>(in.data());
    view.msg_controllen = in.size();
    for (cmsghdr* h = in.empty() ? nullptr : CMSG_FIRSTHDR(&view); h; h = CMSG_NXTHDR(&view, h)) {
      if (h->cmsg_len < CMSG_LEN(0) || h->cmsg_len > in.size()) return EINVAL;
      std::size_t payload = h->cmsg_len - CMSG_LEN(0);
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS) continue;
      std::vector<char> body(CMSG_DATA(h), CMSG_DATA(h) + payload);
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
          int theirs;
          std::memcpy(&theirs, body.data() + i, sizeof theirs);
          UniqueFd mine;
          if (int e = c.fd(theirs, mine); e) return e;
          int fd = mine.get();
          std::memcpy(body.data() + i, &fd, sizeof fd);
          passed.push_back(std::move(mine));
        }
      }
      std::size_t at = out.size();
      out.resize(at + CMSG_SPACE(payload));
      auto* o = reinterpret_cast<cmsghdr*>(out.data() + at);
      o->cmsg_len = CMSG_LEN(payload);
      o->cmsg_level = h->cmsg_level;
      o->cmsg_type = h->cmsg_type;
      std::memcpy(CMSG_DATA(o), body.data(), payload);
    }
    return 0;
  }

  int listener_;
  ConfinementPlan::Supervision s_;
  const CallPolicy& policy_;
  // Links are judged one at a time with the moves that change where they
  // lead, so that no link is made below a folder while its move is judged.
  std::mutex links_;
  std::size_t notif_size_ = sizeof(seccomp_notif), resp_size_ = sizeof(seccomp_notif_resp);
  std::atomic<int> idle_{0}, workers_{0};
  CallerCache cache_;
};

// ---- start-up --------------------------------------------------------------

// How the listener reaches the supervisor. Sent over the channel, the
// command need not wait for it; but where the filter watches sendmsg, that
// send would wait for this very supervisor, so it is taken from the
// command's table instead while the command waits.
bool listener_is_sent(const ConfinementPlan::Supervision& s) { return !s.unix_connect; }

int take_listener(int channel, pid_t command) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
  int theirs = -1;
  if (pidfd < 0 || read(channel, &theirs, sizeof theirs) != sizeof theirs) return -1;
  int listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
  close(pidfd);
  char ack = 'k';
  if (listener < 0 || write(channel, &ack, 1) != 1) return -1;
  return listener;
}

[[noreturn]] void supervisor_main(int channel, pid_t command, const ConfinementPlan::Supervision& s,
                                  const CallPolicy& policy) {
  char byte = 0;
  int listener = -1;
  if (listener_is_sent(s)) {
    if (!receive_with_fd(channel, &byte, 1, listener)) listener = -1;
  } else {
    listener = take_listener(channel, command);
  }
  close(channel);
  if (listener < 0) _exit(1);
  ::umask(0);
  if (listener != 3 && dup2(listener, 3) != 3) _exit(1);
  syscall(SYS_close_range, 4U, ~0U, 0U);
  own_fd_dir = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each calling thread keeps two descriptors here, and each worker holds a
  // few while it answers: room beyond the usual soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Supervisor(3, s, policy).run();
}

}  // namespace

bool needs_supervisor(const ConfinementPlan::Supervision& s) { return s.files || s.unix_connect || s.unix_bind; }

common::Status install_supervision(const ConfinementPlan::Supervision& s, const CallPolicy* policy, int keeper) {
  // A session keyring of its own, empty: the caller's keys are not the
  // command's. The filter refuses every key call as well, so where keys
  // cannot be had at all (a kernel without them, a container that refuses
  // them, the user's key quota spent) the sandbox goes on without it.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM &&
      errno != EACCES && errno != EDQUOT)
    return sys_error("starting a session keyring of the sandbox's own");
  // Built before the supervisor is started: from then on, each page this
  // process writes to is copied first, as the supervisor shares it.
  auto code = build_filter(s);
  if (!needs_supervisor(s)) {
    auto fd = install_filter(code, keeper >= 0);
    if (!fd) return std::move(fd).error();
    if (keeper < 0) return {};
    UniqueFd l(*fd);
    if (!hand_listener_to_keeper(keeper, l.get())) return sys_error("handing the filter's listener to the name keeper");
    return {};
  }
  // A keeper beside a supervisor (names held, and names that would make a
  // repository still decided) takes a copy of the listener only to learn
  // when the last process under the filter is gone; it answers nothing. A
  // command that ends the supervisor then waits in its own watched calls
  // rather than see them fail: no harm to anyone but itself.
  if (keeper >= 0 && (s.unix_connect || s.unix_bind))
    return common::Error("a plan with a supervisor for unix sockets gives no name keeper the listener");
  if (!policy) return common::Error("the plan supervises calls but no policy was given to decide them");
  auto beside = start_beside(
      SOCK_STREAM, [&](int channel, pid_t command) { supervisor_main(channel, command, s, *policy); },
      "the supervisor");
  if (!beside) return std::move(beside).error();
  UniqueFd channel(beside->channel);
  pid_t supervisor = beside->pid;
  // Where Yama limits tracing to ancestors, the supervisor (which is not
  // one) must still read this process's memory and take its descriptors.
  prctl(PR_SET_PTRACER, supervisor, 0, 0, 0);
  auto listener = install_filter(code, true);
  if (!listener) return std::move(listener).error();
  UniqueFd l(*listener);
  if (keeper >= 0 && !hand_listener_to_keeper(keeper, l.get()))
    return sys_error("handing the filter's listener to the name keeper");
  if (listener_is_sent(s)) {
    if (!send_with_fd(channel.get(), "l", 1, l.get()))
      return sys_error("handing the filter's listener to the supervisor");
    return {};
  }
  char ack = 0;
  int fd = l.get();
  if (write(channel.get(), &fd, sizeof fd) != sizeof fd || read(channel.get(), &ack, 1) != 1 || ack != 'k')
    return common::Error("the supervisor could not take the filter's listener");
  return {};
}

std::vector<std::string> describe_supervision(const ConfinementPlan::Supervision& s) {
  std::vector<std::string> out;
  if (needs_supervisor(s)) {
    std::string watched;
    if (s.files)
      watched +=
          " mkdir mkdirat mknod mknodat symlink symlinkat link linkat rename renameat renameat2 unlink unlinkat rmdir "
          "creat open(O_CREAT) openat(O_CREAT) openat2 umask (made as asked; the kept umasks forgotten)";
    if (s.files || s.unix_bind) watched += " bind";
    if (s.unix_connect) watched += " connect sendto(with an address) sendmsg";
    out.push_back(
        "supervisor (seccomp user notification; a process beside the command that ends with it): decides each "
        "watched call from the profile and makes it itself:" +
        watched);
  } else {
    out.push_back("seccomp filter, no supervisor:");
  }
  if (s.files)
    out.push_back(
        "  files: names created, replaced or removed after the start are decided one by one (protected names, "
        "deny-read patterns); nothing that exists is renamed, exchanged or linked onto a read-only entry of a "
        "writable root or a folder above one, nor a symbolic link made there, whether or not its folders exist");
  if (s.files && !s.repository_free_roots.empty()) {
    std::string roots;
    for (const auto& r : s.repository_free_roots) roots += " " + r;
    out.push_back(
        "  files: no repository is made (a `.git` in any case, a `HEAD`) in these writable roots, whose "
        "repositories found at the start are kept:" +
        roots);
    out.push_back(
        "  files: no symbolic link there leads into /proc, to a place where the command may make a repository, "
        "or to a folder above one, once made, linked or moved (with the folder holding it)");
  }
  if (s.files && (s.quick_create || s.quick_remove)) {
    std::string names, held;
    for (const auto& n : s.decided_names) names += " " + n;
    for (const auto& d : s.fixed_dirs) held += " " + d;
    out.push_back(fmt::format(
        "  files: names other than these are {} by the supervisor at once, without a decision (no rule can refuse "
        "them where the command may write):{}",
        s.quick_create && s.quick_remove ? "made and removed"
        : s.quick_create                 ? "made"
                                         : "removed",
        names.empty() ? " (none)" : names));
    out.push_back(
        "    renames and links are always decided; a refused name that exists is a read-only mount" +
        (held.empty() ? std::string() : "; only while each of these is a mount point in the sandbox:" + held));
  }
  if (s.unix_refused)
    out.push_back(
        "  unix sockets: no path reachable: socket(AF_UNIX) and datagram socketpair refused (EPERM), stream and "
        "seqpacket pairs allowed");
  else
    out.push_back(fmt::format("  unix sockets by path: connect and addressed sends {}, bind {}",
                              s.unix_connect ? "decided by path" : "unrestricted",
                              s.unix_bind ? "decided by path" : "unrestricted"));
  if (s.families_limited)
    out.push_back(
        "  socket families: only unix, IPv4, IPv6, netlink and packet sockets (what the network namespace confines); "
        "VSOCK and every other family refused (EAFNOSUPPORT)");
  out.push_back(std::string("  refused: io_uring_setup (ENOSYS), calls of other architectures (ENOSYS)") +
                (s.unix_connect ? ", sendmmsg (ENOSYS)" : "") +
                ", ioctl TIOCSTI and TIOCLINUX (EPERM: nothing typed into a terminal), keyctl add_key request_key "
                "(EPERM), prlimit64 setting another process's limits (EPERM), setpriority and ioprio_set for every "
                "process of the user or of a process group (EPERM)");
  out.push_back("keyring: a new, empty session keyring");
  return out;
}

}  // namespace seatbelt
