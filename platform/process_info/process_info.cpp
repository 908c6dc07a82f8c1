#include "platform/process_info/process_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "common/file/file.hpp"
#include "common/text/utf8.hpp"

// Linux 6.5 added these; Debian 12's headers predate them.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif
// Linux 6.16.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace platform::process_info {
namespace {

using common::Error;
using common::Result;
using file::UniqueFd;

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// -1 with errno set on failure (ENOSYS before Linux 5.3).
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExecutableIdentity identity_from(const struct stat& info) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return ExecutableIdentity{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

Result<uid_t> effective_uid(pid_t pid) {
  auto status = file::read_all(proc_path(pid, "status"));
  if (!status) return std::move(status).error();
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
  }
  return Error("no effective user id in " + proc_path(pid, "status"));
}

// The pid the pidfd names here, from its fdinfo; 0 when it has exited or is
// not seen in this pid namespace.
Result<pid_t> pidfd_pid(int pidfd) {
  auto info = file::read_all("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!info) return std::move(info).error().context("reading what the pidfd names");
  auto at = info->find("\nPid:");
  if (at == std::string::npos) return Error("the descriptor is not a pidfd");
  long pid = std::strtol(info->c_str() + at + 5, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Runs `read` on the process the token names; the result stands only if that
// process was the token's throughout.
template <typename T, typename Read>
Result<T> read_pinned(const AuditToken& token, Read read) {
  if (token.pid <= 0 || token.start_time == 0) return Error("the process is not known");
  // The token's own pidfd holds the very process; one opened now holds
  // whatever has the pid now, tied to the token by the start time alone.
  UniqueFd opened;
  int pidfd = token.pidfd ? token.pidfd->get() : -1;
  if (pidfd < 0) {
    opened.reset(pidfd_open(token.pid));
    if (!opened && errno != ENOSYS) return common::os_error(errno).context("opening a pidfd");
    pidfd = opened.get();
  }
  Result<T> value = read();
  if (!value) return value;
  auto record = process_record(token.pid);
  // A record that cannot be read (out of descriptors, say) proves nothing either way.
  if (!record) return std::move(record).error().context("reading the process's record again");
  if (record->start_time != token.start_time) return Error("the process has been replaced");
  // Alive, the token's process still has its pid: what was read was its.
  if (pidfd >= 0 && has_exited(pidfd)) return Error("the process has exited");
  return value;
}

#ifdef TAMSEL_TEST_BUILD
bool test_lacks_pidfd_options() {
  const char* value = std::getenv("TAMSEL_TEST_NO_PIDFD_OPTIONS");
  return value != nullptr && *value != '\0';
}
#endif

// Whether the kernel's pidfd options are to be used (a test build may act as
// a kernel before 6.5, which has none of them).
bool pidfd_options() {
#ifdef TAMSEL_TEST_BUILD
  return !test_lacks_pidfd_options();
#else
  return true;
#endif
}

Result<std::string> read_link(const std::string& path) {
  char buffer[kPathBufferSize];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) return common::os_error(errno).context("reading " + path);
  if (static_cast<std::size_t>(n) == sizeof buffer) return Error("path longer than the buffer: " + path);
  return utf8::decode_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
}

#ifdef TAMSEL_TEST_BUILD
bool env_names_pid(const char* name, pid_t pid) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strtol(value, nullptr, 10) == pid;
}
#endif

}  // namespace

Result<ProcessRecord> process_record(pid_t pid) {
  auto stat = file::read_all(proc_path(pid, "stat"));
  if (!stat) return std::move(stat).error();
  // The command name (field 2) may hold spaces and parentheses: the fields
  // after it start after its last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return Error("malformed " + proc_path(pid, "stat"));
  std::istringstream fields(stat->substr(close + 1));
  // Fields 3 (state) to 22 (start time).
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int field = 5; field < 22 && fields; ++field) fields >> skip;
  std::uint64_t start_time = 0;
  fields >> start_time;
  if (!fields) return Error("malformed " + proc_path(pid, "stat"));
  return ProcessRecord{pid, static_cast<pid_t>(ppid), start_time, state == "Z" || state == "X"};
}

Result<AuditToken> peer_audit_token(int socket_fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
    return common::os_error(errno).context("reading the socket's domain");
  }
  if (domain != AF_UNIX) return Error("not a Unix-domain socket");
  // A listening socket reports its own process as the peer.
  int listening = 0;
  size = sizeof listening;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) {
    return Error("a listening socket has no peer");
  }
  ucred credentials{};
  size = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return common::os_error(errno).context("reading the peer's credentials");
  }
  if (credentials.pid <= 0) return Error("the socket has no peer process");
  AuditToken token{credentials.pid, credentials.uid, 0, nullptr};

  int raw_pidfd = -1;
  size = sizeof raw_pidfd;
  if (pidfd_options() && ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &size) == 0 && raw_pidfd >= 0) {
    auto pinned = pidfd_audit_token(UniqueFd(raw_pidfd), token.pid);
    if (!pinned) return token;  // the peer has gone: a token that pins nothing
    // The user the kernel took at connect, as on Darwin.
    pinned->euid = credentials.uid;
    return pinned;
  }
  auto record = process_record(token.pid);
  if (!record) return token;
  // Without SO_PEERPIDFD (Linux before 6.5) the pid is trusted as it stands
  // at this read: a peer that exited and whose pid was reused in between
  // goes unnoticed.
  token.start_time = record->start_time;
  return token;
}

Result<AuditToken> pidfd_audit_token(UniqueFd pidfd, pid_t pid) {
  if (!pidfd || pid <= 0) return Error("no pidfd on process " + std::to_string(pid));
  auto named = pidfd_pid(pidfd.get());
  if (!named) return std::move(named).error();
  if (*named != pid) return Error("process " + std::to_string(pid) + " has exited");
  auto record = process_record(pid);
  if (!record) return std::move(record).error();
  auto euid = effective_uid(pid);
  if (!euid) return std::move(euid).error();
  // Still alive, it still has that pid: what was read under it was its.
  if (has_exited(pidfd.get())) return Error("process " + std::to_string(pid) + " has exited");
  return AuditToken{pid, *euid, record->start_time, std::make_shared<const UniqueFd>(std::move(pidfd))};
}

Result<int> peer_pidfd(int socket_fd, const AuditToken& token) {
  if (token.pid <= 0 || token.start_time == 0) return Error("the peer process is not known");
  int raw_pidfd = -1;
  socklen_t size = sizeof raw_pidfd;
  if (pidfd_options() && ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &size) == 0 && raw_pidfd >= 0) {
    UniqueFd pidfd(raw_pidfd);
    auto named = pidfd_pid(pidfd.get());
    if (!named) return std::move(named).error();
    if (*named != token.pid && !has_exited(pidfd.get())) return Error("the peer is another process");
    return pidfd.release();
  }
  UniqueFd pidfd(pidfd_open(token.pid));
  if (!pidfd) return common::os_error(errno).context("opening a pidfd on " + std::to_string(token.pid));
  auto record = process_record(token.pid);
  // The pid was reused after the token was taken: the peer is gone, and a
  // pidfd on the newcomer would watch the wrong process.
  if (!record || record->start_time != token.start_time) return Error("the peer process has been replaced");
  return pidfd.release();
}

Result<AuditToken> task_audit_token(pid_t pid) {
#ifdef TAMSEL_TEST_BUILD
  if (env_names_pid("TAMSEL_TEST_REFUSE_TASK_PID", pid)) return Error("task lookup refused by the test");
#endif
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) return common::os_error(errno).context("opening a pidfd on " + std::to_string(pid));
  return pidfd_audit_token(std::move(pidfd), pid);
}

std::string executable_path(const AuditToken& token) {
  auto path = read_pinned<std::string>(token, [&] { return read_link(proc_path(token.pid, "exe")); });
  return path ? std::move(path).value() : std::string();
}

std::string executable_path(pid_t pid) {
  auto path = read_link(proc_path(pid, "exe"));
  return path ? std::move(path).value() : std::string();
}

Result<int> open_executable(const AuditToken& token) {
  int fd = -1;
  auto opened = read_pinned<int>(token, [&]() -> Result<int> {
    fd = ::open(proc_path(token.pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::os_error(errno).context("opening the executable of " + std::to_string(token.pid));
    return fd;
  });
  if (!opened && fd >= 0) ::close(fd);
  return opened;
}

bool has_exited(int pidfd) {
  // A pidfd becomes readable once its process has exited.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

Result<ExecutableIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return common::os_error(errno).context("reading the executable's identity");
  return identity_from(info);
}

Result<ExecutableIdentity> executable_identity(const AuditToken& token) {
  return read_pinned<ExecutableIdentity>(token, [&]() -> Result<ExecutableIdentity> {
    constexpr unsigned kNeeded = STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx info {};
    // The link leads to the very file the process runs; its attributes are
    // taken as the kernel holds them, never asked of the file system, whose
    // server (FUSE, under an overlay too) need never answer.
    if (::statx(AT_FDCWD, proc_path(token.pid, "exe").c_str(), AT_STATX_DONT_SYNC, kNeeded, &info) != 0) {
      return common::os_error(errno).context("reading the executable of " + std::to_string(token.pid));
    }
    if ((info.stx_mask & kNeeded) != kNeeded) return Error("the executable's identity is not all known");
    auto ns = [](const statx_timestamp& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return ExecutableIdentity{makedev(info.stx_dev_major, info.stx_dev_minor), static_cast<ino_t>(info.stx_ino),
                              static_cast<off_t>(info.stx_size), ns(info.stx_mtime), ns(info.stx_ctime)};
  });
}

namespace {

// Linux 6.8: a mount's id that is never reused, and the call that answers
// about one mount by it. Debian 12's headers predate both.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
constexpr long kStatmountCall = 457;
constexpr std::uint64_t kStatmountSuperblock = 0x1;  // STATMOUNT_SB_BASIC
constexpr std::uint64_t kStatmountMount = 0x2;       // STATMOUNT_MNT_BASIC

struct MountIdRequest {
  std::uint32_t size = sizeof(MountIdRequest);
  std::uint32_t spare = 0;
  std::uint64_t mount_id = 0;
  std::uint64_t wanted = 0;
};
static_assert(sizeof(MountIdRequest) == 24);

// The fixed part of the kernel's answer, as far as it is read here; later
// kernels only add fields after these.
struct StatmountAnswer {
  std::uint32_t size;
  std::uint32_t options;
  std::uint64_t mask;
  std::uint32_t device_major;
  std::uint32_t device_minor;
  std::uint64_t magic;
  std::uint32_t superblock_flags;
  std::uint32_t type;
  std::uint64_t mount_id;
  std::uint64_t parent_id;
  std::uint32_t mount_id_old;
  std::uint32_t parent_id_old;
  std::uint64_t more[58];
};
static_assert(offsetof(StatmountAnswer, magic) == 24 && offsetof(StatmountAnswer, mount_id) == 40);
static_assert(sizeof(StatmountAnswer) == 528);

#ifdef TAMSEL_TEST_BUILD
bool test_lacks_statmount() {
  const char* value = std::getenv("TAMSEL_TEST_NO_STATMOUNT");
  return value != nullptr && *value != '\0';
}
#endif

// The mount id statx gives for `which` (STATX_MNT_ID or
// STATX_MNT_ID_UNIQUE), or nothing where this kernel has none. Taken as the
// kernel holds the file (AT_STATX_DONT_SYNC): a FUSE server is never asked.
Result<std::optional<std::uint64_t>> statx_mount_id(int fd, unsigned which) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, which, &info) != 0)
    return common::os_error(errno).context("reading the file's mount");
  if ((info.stx_mask & which) == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(info.stx_mnt_id);
}

// The one mount `id` names, asked of the kernel (statmount): nothing where
// the kernel cannot answer so (before Linux 6.8).
Result<std::optional<FileMount>> mount_by_unique_id(std::uint64_t id) {
#ifdef TAMSEL_TEST_BUILD
  if (test_lacks_statmount()) return std::optional<FileMount>();
#endif
  MountIdRequest request;
  request.mount_id = id;
  request.wanted = kStatmountSuperblock | kStatmountMount;
  StatmountAnswer answer{};
  if (::syscall(kStatmountCall, &request, &answer, sizeof answer, 0) != 0) {
    // Not a mount of this namespace (another's, the kernel's own, or one
    // detached since).
    if (errno == ENOENT) return std::optional<FileMount>(FileMount::foreign);
    if (errno == ENOSYS) return std::optional<FileMount>();
    return common::os_error(errno).context("asking about the file's mount");
  }
  if ((answer.mask & kStatmountSuperblock) == 0 || (answer.mask & kStatmountMount) == 0 || answer.mount_id != id)
    return Error("the kernel told nothing of the file's mount");
  return std::optional<FileMount>(answer.magic == FUSE_SUPER_MAGIC ? FileMount::fuse : FileMount::own);
}

bool fuse_type(std::string_view type) {
  for (std::string_view fuse : {"fuse", "fuseblk"}) {
    if (type == fuse || (type.size() > fuse.size() && type.substr(0, fuse.size()) == fuse && type[fuse.size()] == '.'))
      return true;
  }
  return false;
}

// A path as /proc/self/mountinfo writes it: a space, tab, line feed or
// backslash as an octal escape.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<unsigned long> decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoul(std::string(text));
}

// A mount of this namespace whose type says it is no FUSE mount: the last
// word is its superblock's, asked of the file.
Result<FileMount> own_unless_fuse(int fd, bool fuse_by_type) {
  if (fuse_by_type) return FileMount::fuse;
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return common::os_error(errno).context("reading the file's file system");
  if (static_cast<unsigned long>(about.f_type) == FUSE_SUPER_MAGIC) return FileMount::fuse;
  return FileMount::own;
}

// The mount of the old, reusable id (STATX_MNT_ID) in the table, read line
// by line; its id cannot be reused while `fd` holds the mount.
Result<FileMount> mount_in_table(int fd, unsigned long id) {
  std::optional<MountEntry> found;
  auto read = for_each_mount([&](const MountEntry& mount) {
    if (mount.id != id) return true;
    found = mount;
    return false;
  });
  if (!read) return std::move(read).error().context("reading this mount namespace's mounts");
  if (!found) return FileMount::foreign;
  if (found->malformed || found->type.empty()) return Error("this mount namespace's mount of the file is unreadable");
  return own_unless_fuse(fd, fuse_type(found->type));
}

// The kernel's own answer for the file's mount, where it can give one by
// the mount's unique id (statmount); nothing where it cannot.
Result<std::optional<FileMount>> mount_asked_of_kernel(int fd) {
  auto unique = statx_mount_id(fd, STATX_MNT_ID_UNIQUE);
  if (!unique) return std::move(unique).error();
  if (!*unique) return std::optional<FileMount>();
  return mount_by_unique_id(**unique);
}

// The old, reusable id (STATX_MNT_ID); it cannot be reused while `fd`
// holds the mount.
Result<unsigned long> old_mount_id(int fd) {
  auto id = statx_mount_id(fd, STATX_MNT_ID);
  if (!id) return std::move(id).error();
  if (!*id) return Error("the file's mount has no id here");
  return static_cast<unsigned long>(**id);
}

}  // namespace

common::Status for_each_mount(const std::function<bool(const MountEntry&)>& visit) {
  UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return common::os_error(errno).context("opening /proc/self/mountinfo");
  // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE
  // SUPER-OPTIONS": fields part at single spaces (paths have theirs
  // escaped), and the field "-" ends the optional ones.
  MountEntry entry;
  std::string token;
  bool token_cut = false;
  int field = 0;          // of the line's, counted from 0
  int after_dash = -1;    // fields since "-", or -1 before it
  bool skipping = false;  // the rest of the line concerns nothing read here
  auto end_token = [&] {
    if (field == 0) {
      entry.id = decimal(token).value_or(0);
    } else if (field == 2) {
      auto colon = token.find(':');
      auto major = decimal(std::string_view(token).substr(0, colon));
      auto minor = colon == std::string::npos ? std::nullopt : decimal(std::string_view(token).substr(colon + 1));
      entry.device = major && minor ? makedev(*major, *minor) : 0;
    } else if (field == 3 || field == 4) {
      std::string path = unescape_mount_path(token);
      (field == 3 ? entry.root : entry.point) = std::move(path);
      entry.cut = entry.cut || token_cut;
    } else if (field >= 6 && after_dash < 0 && token == "-") {
      after_dash = 0;
    } else if (after_dash == 1) {
      entry.type = token;
      entry.cut = entry.cut || token_cut;
      skipping = true;
    }
    ++field;
    if (after_dash >= 0) ++after_dash;
    token.clear();
    token_cut = false;
  };
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(table.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::os_error(errno).context("reading /proc/self/mountinfo");
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[i];
      if (c == '\n') {
        if (!skipping) end_token();
        entry.malformed = after_dash < 2;
        if (!visit(entry)) return {};
        entry = MountEntry{};
        token.clear();
        token_cut = false;
        field = 0;
        after_dash = -1;
        skipping = false;
      } else if (skipping) {
        continue;
      } else if (c == ' ') {
        end_token();
      } else if (token.size() < kMaxMountField) {
        token.push_back(c);
      } else {
        token_cut = true;
      }
    }
  }
  return {};
}

bool runs_file(pid_t pid, int fd) {
  struct statx running {};
  struct statx here {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &running) != 0) return false;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &here) != 0) return false;
  return running.stx_ino == here.stx_ino && running.stx_dev_major == here.stx_dev_major &&
         running.stx_dev_minor == here.stx_dev_minor;
}

Result<FileMount> file_mount(int fd) {
  auto asked = mount_asked_of_kernel(fd);
  if (!asked) return std::move(asked).error();
  if (*asked) return **asked;
  auto id = old_mount_id(fd);
  if (!id) return std::move(id).error();
  return mount_in_table(fd, *id);
}

namespace {

// The block device at `device_folder` (its real folder under /sys/devices)
// is hardware, or made of hardware alone (device mapper, RAID), `depth`
// levels down at most. A device of the kernel's own making (a loop device,
// zram, nbd) lies under /sys/devices/virtual; a partition's slaves are its
// disk's.
bool hardware_block(std::string device_folder, int depth) {
  if (depth > 8) return false;
  constexpr std::string_view kVirtual = "/sys/devices/virtual/";
  if (device_folder.rfind("/sys/devices/", 0) != 0) return false;
  if (device_folder.rfind(kVirtual, 0) != 0) return true;
  struct stat info {};
  if (::stat((device_folder + "/partition").c_str(), &info) == 0)
    device_folder = device_folder.substr(0, device_folder.rfind('/'));
  const std::string slaves = device_folder + "/slaves";
  DIR* listing = ::opendir(slaves.c_str());
  if (listing == nullptr) return false;
  bool any = false, all = true;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    char real[PATH_MAX];
    if (::realpath((slaves + "/" + std::string(name)).c_str(), real) == nullptr || !hardware_block(real, depth + 1)) {
      all = false;
      break;
    }
    any = true;
  }
  ::closedir(listing);
  return any && all;
}

}  // namespace

bool stored_on_disk(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || major(info.st_dev) == 0) return false;
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return false;
  constexpr unsigned long kXfsMagic = 0x58465342;
  auto type = static_cast<unsigned long>(about.f_type);
  if (type != EXT4_SUPER_MAGIC && type != kXfsMagic) return false;
  char real[PATH_MAX];
  std::string named = "/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
  if (::realpath(named.c_str(), real) == nullptr) return false;
  return hardware_block(real, 0);
}

Result<MountTable> MountTable::read() { return MountTable(); }

common::Status MountTable::read_all() const {
  if (mounts_) return {};
  std::vector<Known> mounts;
  bool malformed = false;
  auto read = for_each_mount([&](const MountEntry& mount) {
    if (mount.malformed || mount.type.empty() || mount.device == 0) {
      malformed = true;
      return false;
    }
    mounts.push_back(Known{mount.id, mount.device, fuse_type(mount.type)});
    return true;
  });
  if (!read) return std::move(read).error().context("reading this mount namespace's mounts");
  if (malformed) return Error("this mount namespace's mount table is unreadable");
  mounts_ = std::move(mounts);
  return {};
}

Result<FileMount> MountTable::mount_of(int fd) const {
  auto asked = mount_asked_of_kernel(fd);
  if (!asked) return std::move(asked).error();
  if (*asked) return **asked;
  auto id = old_mount_id(fd);
  if (!id) return std::move(id).error();
  if (auto read = read_all(); !read) return std::move(read).error();
  auto found = std::find_if(mounts_->begin(), mounts_->end(), [&](const Known& mount) { return mount.id == *id; });
  if (found == mounts_->end()) return FileMount::foreign;
  return own_unless_fuse(fd, found->fuse);
}

Result<FileMount> MountTable::mount_of_device(dev_t device) const {
  if (auto read = read_all(); !read) return std::move(read).error();
  bool shown = false;
  for (const Known& mount : *mounts_) {
    if (mount.device != device) continue;
    if (mount.fuse) return FileMount::fuse;
    shown = true;
  }
  return shown ? FileMount::own : FileMount::foreign;
}

namespace {

bool root_only(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Why the library at `path`, mapped from `device` and `inode`, is not one
// of the system's own; empty when it is. Its mount is judged by the device
// first: no path on a FUSE mount or a mount of another namespace is opened.
std::string unvouched_library(const MountTable& mounts, std::string_view path, dev_t device, ino_t inode) {
  std::string named(path);
  auto mount = mounts.mount_of_device(device);
  if (!mount) return "the mount of its library " + named + " cannot be told: " + common::chain_text(mount.error());
  if (*mount == FileMount::fuse) return "it runs a library on a FUSE file system: " + named;
  if (*mount == FileMount::foreign) return "it runs a library of a mount outside this mount namespace: " + named;
  if (named.empty() || named.front() != '/' || named.find("/../") != std::string::npos ||
      named.find("/./") != std::string::npos)
    return "it runs a library by no path here: " + named;
  // Each folder down from the root, then the file, without following a link.
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return "its library " + named + " cannot be looked at";
  std::size_t from = 1;
  for (;;) {
    struct stat info {};
    if (::fstat(at.get(), &info) != 0 || !root_only(info))
      return "it runs a library outside root's own folders: " + named;
    std::size_t slash = named.find('/', from);
    std::string part = named.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part.empty()) return "its library's path is malformed: " + named;
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (slash == std::string::npos ? 0 : O_DIRECTORY);
    UniqueFd next(::openat(at.get(), part.c_str(), flags));
    if (!next) return "its library " + named + " is not at its path here";
    at = std::move(next);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  struct stat info {};
  if (::fstat(at.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device || info.st_ino != inode)
    return "its library " + named + " is not the file at its path here";
  if (!root_only(info)) return "it runs a library others than root may write: " + named;
  return "";
}

// One line of /proc/<pid>/maps: "START-END PERMS OFFSET MAJOR:MINOR INODE PATH".
struct MapLine {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool executable = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

std::optional<MapLine> parse_map_line(const std::string& line) {
  MapLine map;
  char perms[5] = {};
  unsigned long long start = 0, end = 0, offset = 0, inode = 0;
  unsigned major = 0, minor = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %x:%x %llu %n", &start, &end, perms, &offset, &major, &minor,
                  &inode, &consumed) != 7)
    return std::nullopt;
  map.start = start;
  map.end = end;
  map.executable = perms[2] == 'x';
  map.device = makedev(major, minor);
  map.inode = static_cast<ino_t>(inode);
  map.path = line.substr(static_cast<std::size_t>(consumed));
  if (map.end < map.start) return std::nullopt;
  return map;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Page map bits (Documentation/admin-guide/mm/pagemap.rst).
constexpr std::uint64_t kPagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageSwapped = std::uint64_t{1} << 62;
constexpr std::uint64_t kPageFileOrShared = std::uint64_t{1} << 61;

// Whether a page of the range holds what no file does: present and
// anonymous, or swapped out (only anonymous pages are).
Result<bool> written_over(int pagemap, std::uint64_t start, std::uint64_t end, std::size_t& budget) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t pages = (end - start) / page;
  if (pages > budget) return Error("it has more executable pages than are examined");
  budget -= pages;
  std::uint64_t entries[4096];
  for (std::uint64_t done = 0; done < pages;) {
    std::uint64_t count = std::min<std::uint64_t>(pages - done, std::size(entries));
    off_t at = static_cast<off_t>((start / page + done) * sizeof(std::uint64_t));
    ssize_t n = ::pread(pagemap, entries, count * sizeof(std::uint64_t), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || n % sizeof(std::uint64_t) != 0)
      return common::os_error(n < 0 ? errno : EIO).context("reading its page map");
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(std::uint64_t)); ++i) {
      std::uint64_t entry = entries[i];
      if ((entry & kPageSwapped) != 0) return true;
      if ((entry & kPagePresent) != 0 && (entry & kPageFileOrShared) == 0) return true;
    }
    done += static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
  }
  return false;
}

}  // namespace

Result<RunningCode> running_code(const AuditToken& token, int program_fd) {
  struct stat program {};
  if (::fstat(program_fd, &program) != 0) return common::os_error(errno).context("reading the program's identity");
  return read_pinned<RunningCode>(token, [&]() -> Result<RunningCode> {
    std::ifstream maps(proc_path(token.pid, "maps"));
    if (!maps) return Error("its memory map cannot be read");
    UniqueFd pagemap(::open(proc_path(token.pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pagemap) return common::os_error(errno).context("opening its page map");
    MountTable mounts;
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> judged;  // libraries looked at, and why not
    std::size_t budget = kMaxExaminedPages;
    RunningCode found;
    std::string line;
    while (std::getline(maps, line)) {
      auto map = parse_map_line(line);
      if (!map) return Error("its memory map is malformed");
      if (!map->executable || map->path == "[vsyscall]") continue;
      const bool anonymous = map->inode == 0 && map->path != "[vdso]";
      if (anonymous || ends_with(map->path, " (deleted)") || map->path.rfind("/memfd:", 0) == 0) {
        if (found.unfiled.empty())
          found.unfiled = map->path.empty() ? "anonymous executable memory" : "executable memory of " + map->path;
        continue;
      }
      if (map->inode != 0 && !(map->device == program.st_dev && map->inode == program.st_ino)) {
        auto key = std::pair{map->device, map->inode};
        auto seen = std::find_if(judged.begin(), judged.end(), [&](const auto& entry) { return entry.first == key; });
        if (seen == judged.end()) {
          judged.emplace_back(key, unvouched_library(mounts, map->path, map->device, map->inode));
          seen = std::prev(judged.end());
        }
        if (!seen->second.empty()) {
          if (found.foreign.empty()) found.foreign = seen->second;
          continue;
        }
      }
      auto written = written_over(pagemap.get(), map->start, map->end, budget);
      if (!written) return std::move(written).error();
      if (*written && found.unfiled.empty()) found.unfiled = "a written-over page of " + map->path;
    }
    if (maps.bad()) return Error("its memory map cannot be read");
    return found;
  });
}

common::Status enable_sender_credentials(int socket_fd) {
  int on = 1;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return common::os_error(errno).context("asking for the senders' credentials");
  }
  return {};
}

common::Status enable_sender_pidfds(int socket_fd, bool on) {
  if (!pidfd_options()) return common::os_error(ENOPROTOOPT).context("asking for the senders' pidfds");
  int value = on ? 1 : 0;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSPIDFD, &value, sizeof value) != 0) {
    return common::os_error(errno).context("asking for the senders' pidfds");
  }
  return {};
}

common::Status refuse_passed_descriptors(int socket_fd) {
  int off = 0;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) != 0) {
    return common::os_error(errno).context("refusing the peer's descriptors");
  }
  return {};
}

bool queues_descriptors(int socket_fd) {
  // Each peek stops after a part that carries descriptors (or where the
  // sender's credentials change): a peek offset walks past the parts.
  // A byte sent out of band is passed over by every peek, and so are the
  // descriptors it carries, though the socket's close releases them: read
  // in line, it is peeked like the rest.
  int inline_urgent = 1;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, sizeof inline_urgent) != 0) return true;
  int offset = 0;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) return true;
  bool found = false;
  for (;;) {
    char chunk[16384];
    auto got = receive_from_sender(socket_fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    if (!got) {
      // The end of what waits: nothing more (EAGAIN while the peer may
      // still send, ECONNRESET once it closed with bytes of ours unread);
      // anything else is a queue that cannot be read.
      int cause = got.error();
      found = cause != EAGAIN && cause != EWOULDBLOCK && cause != ECONNRESET;
      break;
    }
    if (got->bytes == 0) break;
    if (got->truncated) {
      found = true;
      break;
    }
  }
  offset = -1;
  (void)::setsockopt(socket_fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
  return found;
}

namespace {

// A few threads of our own close what peers passed; when all of them hang,
// later descriptors wait their turn (open, as a hung close would leave them).
class Closer {
 public:
  static Closer& shared() {
    // Never destroyed: its threads may outlive every caller, stuck in a close.
    static Closer* closer = new Closer;
    return *closer;
  }

  void post(int fd) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(fd);
    if (idle_ == 0 && threads_ < kThreads) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to be had: the descriptor waits for a running one.
      }
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !waiting_.empty(); });
      --idle_;
      int fd = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void close_elsewhere(int fd) {
  if (fd >= 0) Closer::shared().post(fd);
}

common::Result<Received, int> receive_from_sender(int socket_fd, char* buffer, std::size_t size, int flags, Room room) {
  iovec part{buffer, size};
  // The kernel writes the credentials first, then the descriptors a peer
  // passed, then the pidfd. Room for the credentials alone takes in no
  // descriptor (the kernel drops them on a receive, keeps them on a peek);
  // room for a pidfd besides takes one, when there are any, in its place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = room == Room::credentials ? CMSG_SPACE(sizeof(ucred)) : sizeof control;
  ssize_t n;
  do { n = ::recvmsg(socket_fd, &message, flags | MSG_CMSG_CLOEXEC); } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  Received received;
  received.bytes = static_cast<std::size_t>(n);
  received.truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      received.sender = credentials.pid > 0 ? credentials.pid : 0;
      received.sender_uid = credentials.uid;
    } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int pidfd = -1;
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
      // A negative value is the kernel's error: it could not open the sender.
      received.sender_pidfd_sent = true;
      received.sender_pidfd.reset(pidfd >= 0 ? pidfd : -1);
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // A file of the peer's choosing, whose close may never return (a FUSE
      // server that does not answer): never closed on the caller's thread.
      received.truncated = true;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close_elsewhere(passed);
      }
    }
  }
  return received;
}

namespace {

struct NamespaceId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NamespaceId&) const = default;
};

Result<NamespaceId> namespace_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return common::os_error(errno).context("reading " + path);
  return NamespaceId{info.st_dev, info.st_ino};
}

}  // namespace

std::string namespace_name(Namespace which) { return which == Namespace::pid ? "pid namespace" : "user namespace"; }

Result<std::optional<Namespace>> foreign_namespace(const AuditToken& token) {
  return read_pinned<std::optional<Namespace>>(token, [&]() -> Result<std::optional<Namespace>> {
    for (auto [which, leaf] : {std::pair{Namespace::pid, "ns/pid"}, std::pair{Namespace::user, "ns/user"}}) {
      auto own = namespace_at(std::string("/proc/self/") + leaf);
      if (!own) return std::move(own).error();
      auto theirs = namespace_at(proc_path(token.pid, leaf));
      if (!theirs) return std::move(theirs).error();
      if (!(*own == *theirs)) return std::optional<Namespace>(which);
    }
    return std::optional<Namespace>();
  });
}

void pause_between_steps(pid_t pid) {
#ifdef TAMSEL_TEST_BUILD
  if (!env_names_pid("TAMSEL_TEST_PAUSE_PID", pid)) return;
  const char* file = std::getenv("TAMSEL_TEST_PAUSE_FILE");
  if (file == nullptr) return;
  { std::ofstream(file) << pid << '\n'; }
  // Bounded: a test that never answers costs five seconds, not a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct stat info;
  while (::stat(file, &info) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
#else
  (void)pid;
#endif
}

}  // namespace platform::process_info
