#pragma once
// Darwin's process information on its Linux equivalents: the audit token of a
// local socket's peer, the kernel's record of a process by id, a task's audit
// token, and the executable of the very process a token names.
//
// An audit token here is the process id, the effective user id, the
// process's start time (clock ticks since boot, which the kernel never
// changes for the life of a process) and, where one was had, a pidfd on that
// very process. A read by token reads `/proc/<pid>`, then checks that the
// token's pidfd still names a live process with that pid (a live process
// keeps its pid, so what was read was its) and that the start time still
// matches. A token without a pidfd opens one first, on whatever process has
// the pid then: only the start time, a clock tick wide, ties that one to the
// token.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace platform::process_info {

struct AuditToken {
  pid_t pid = 0;
  uid_t euid = 0;
  // 0 when the process could not be pinned down (it had already exited):
  // nothing read by such a token is trusted.
  std::uint64_t start_time = 0;
  // The process itself, shared by the token's copies: what a reused pid
  // cannot take over. Empty where none could be had.
  std::shared_ptr<const file::UniqueFd> pidfd;
  // The same process as far as the numbers tell.
  bool operator==(const AuditToken& other) const {
    return pid == other.pid && euid == other.euid && start_time == other.start_time;
  }
};

// The kernel's record of one process (`/proc/<pid>/stat`).
struct ProcessRecord {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t start_time = 0;
  // Ended but not yet reaped: the record, start time included, stays until then.
  bool ended = false;
};

// Paths are read into a buffer of this size; a longer path is not read.
inline constexpr std::size_t kPathBufferSize = 4096;

// The peer of a connected Unix-domain socket: its pid and effective user id
// from SO_PEERCRED, pinned by SO_PEERPIDFD where the kernel has it (the
// token then holds that pidfd; else it is pinned by the pid and its start
// time only). Fails for a socket that is not Unix-domain, not connected or
// closed, and for a peer pid of 0.
common::Result<AuditToken> peer_audit_token(int socket_fd);

// The token of the process a pidfd names, holding that pidfd: fails when the
// process has exited or is not `pid` in this pid namespace.
common::Result<AuditToken> pidfd_audit_token(file::UniqueFd pidfd, pid_t pid);

// A pidfd on the process the socket's peer token names (SO_PEERPIDFD where
// the kernel has it, else one opened on the token's pid while its start time
// still matches), for watching that very process's exit. The caller owns it.
common::Result<int> peer_pidfd(int socket_fd, const AuditToken& token);

common::Result<ProcessRecord> process_record(pid_t pid);

// The audit token of a running process, from a pidfd opened on it and a read
// of its record while the pidfd shows it alive (`pidfd_audit_token`).
common::Result<AuditToken> task_audit_token(pid_t pid);

// The executable's path of the process the token names, invalid UTF-8
// replaced; empty when unknown or when the process is no longer the token's.
std::string executable_path(const AuditToken& token);
// The same by process id alone, for a process whose token could not be had.
std::string executable_path(pid_t pid);

// A read-only descriptor of the executable file the token's process runs
// (the file itself, even if its path has since been replaced).
common::Result<int> open_executable(const AuditToken& token);

// Whether process `pid` runs the very file open on `fd` (device and inode).
// The kernel writes a process's executable link as a path of the process's
// own mount namespace, so a path alone may name a file of ours it does not
// run. Both are asked as the kernel holds them (no syncing): no file
// system, a FUSE server's included, is asked.
bool runs_file(pid_t pid, int fd);

// Which executable file, and which version of its content: device, inode,
// size and the modification and change times. A process that execs another
// program, or whose program file is written to, shows a different identity.
struct ExecutableIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ExecutableIdentity&) const = default;
};

// The identity of the file open on `fd` (its fstat, which the file's file
// system may be asked for).
common::Result<ExecutableIdentity> identity_of(int fd);
// The identity of the executable the token's process runs now, as the
// kernel holds it (statx with AT_STATX_DONT_SYNC): its file system is never
// asked, so a FUSE server that does not answer cannot hold the caller. The
// same as `identity_of` the file once that has been read.
common::Result<ExecutableIdentity> executable_identity(const AuditToken& token);

// Where an open file lies, as the caller's own mount namespace tells it.
// What a file's bytes are is only as fixed as its file system makes them:
// a FUSE server answers each reader as it likes (with direct I/O no page
// cache is shared, so it can tell readers apart by pid and show each other
// bytes of the same size and identity), and a mount of another namespace
// (any user may make one of its own) is no mount the caller can vouch for.
enum class FileMount {
  // A mount of the caller's namespace, not FUSE. An overlay there is one
  // too, whatever its layers: only someone privileged there could have
  // made it.
  own,
  // FUSE (the mount's superblock FUSE_SUPER_MAGIC, or a mount of type
  // "fuse", "fuseblk" or a subtype of either).
  fuse,
  // The file's mount is not one of the caller's mount namespace.
  foreign,
};
// The mount the file open on `fd` lies on, found by the mount's id alone
// (statx), never by reading a table others can grow: any user may add FUSE
// mounts to this namespace through the set-user-id mount helper, each line
// of the table as long as it likes. Where the kernel has `statmount`
// (Linux 6.8) that one mount is asked about; before, the table is read line
// by line, holding one line's fields at a time, whatever its size, to the
// line of that id. Asks no file system but, before 6.8, for a last fstatfs,
// made only of a mount of the caller's own that is not FUSE by its type.
// Fails when that mount cannot be told (no mount id, the table unreadable,
// its line malformed, the fstatfs failing): what fails is that file's
// answer alone.
common::Result<FileMount> file_mount(int fd);

// Whether the file open on `fd` lies on a disk of the machine's own, so
// that its identity (device, inode, size, times) changes whenever its bytes
// do: an ext2/3/4 or XFS file system on a block device of the hardware (by
// its place under /sys/devices), or on a device-mapper or RAID device made
// of such devices alone. Not a loop device (an image file, which a user may
// have attached through the desktop's disk service and may rewrite
// beneath the file system), a file system in memory (tmpfs, zram), an
// overlay, FUSE or a network file system: what their files hold may change
// with no trace in what the file's stat shows. False when it cannot be told.
bool stored_on_disk(int fd);

// `file_mount`'s question asked of many descriptors in turn, as a walk down
// a path does: where the kernel cannot name one mount by its id (before
// Linux 6.8), the table is read once, at the first descriptor that needs
// it, line by line and whatever its size.
class MountTable {
 public:
  static common::Result<MountTable> read();
  common::Result<FileMount> mount_of(int fd) const;
  // The same question of a file known only by its device number (as a
  // process's memory map names what it maps), asked before any path of it
  // is opened: `own` when a mount of the caller's namespace shows that
  // device and none of those is FUSE by its type, `fuse` when one is,
  // `foreign` when none shows it. Reads the table once, line by line.
  common::Result<FileMount> mount_of_device(dev_t device) const;

 private:
  struct Known {
    unsigned long id = 0;
    dev_t device = 0;
    bool fuse = false;  // by its type
  };
  common::Status read_all() const;
  mutable std::optional<std::vector<Known>> mounts_;  // once read
};

// One mount of the caller's mount namespace, as /proc/self/mountinfo lists
// it: its id, the folder of its file system it shows (`root`) and where
// (`point`), both unescaped, and its file system's type.
struct MountEntry {
  unsigned long id = 0;
  dev_t device = 0;  // its file system's, as stat shows it
  std::string root;
  std::string point;
  std::string type;
  // A line without the " - " that ends its mount's own fields.
  bool malformed = false;
  // The root, point or type was longer than kMaxMountField and is cut.
  bool cut = false;
};
// The longest root, point or type a MountEntry holds. A mount point may lie
// deeper than any path a call takes (the mount helper mounts on "." from
// wherever the user stands), so a line has no length a reader may expect.
inline constexpr std::size_t kMaxMountField = 64 * 1024;
// Reads the caller's mount table line by line, handing each mount to
// `visit` until it returns false. One line's fields are held at a time,
// each at most kMaxMountField: no size of the table, nor of any line,
// makes this fail or hold more.
common::Status for_each_mount(const std::function<bool(const MountEntry&)>& visit);

// What code a process runs, as its memory map and page map tell it, beside
// the program file open on `program_fd` (which it need not run at all: a
// process may rename its executable, `PR_SET_MM_MAP`, once it no longer maps
// its own program). Every executable mapping is judged:
// - the program itself (the map's device and inode are the file's): vouched
//   for by the program's signature;
// - a library: vouched for only when its device is shown by a mount of the
//   caller's namespace that is not FUSE (judged before any path of it is
//   opened), and the file at its path there is that very file, owned by
//   root and written by no one else, every folder down to it root's and
//   written by no one else: a file only root could have put there (the
//   system's libraries, and an installed application's own, the project's
//   shared libraries among them); anything else (a user's own library, a
//   preloaded one from the user's folders or /tmp, a file of another mount
//   namespace or of FUSE) is `foreign`;
// - code no file holds (`unfiled`): anonymous executable memory, a memfd or
//   a deleted file, and a page of the program, a library or the [vdso] that
//   the process wrote over (its page map shows it present and anonymous, or
//   swapped out, which no page read from a file is).
// At most kMaxExaminedPages executable pages are read; past that the
// examination fails, for that process alone. Fails too when the maps cannot
// be read, or the process is no longer the token's.
inline constexpr std::size_t kMaxExaminedPages = std::size_t{1} << 20;
struct RunningCode {
  std::string foreign;  // why a mapping is none of the above, or empty
  std::string unfiled;  // the first code no file holds, or empty
};
common::Result<RunningCode> running_code(const AuditToken& token, int program_fd);

// Per-message credentials (SO_PASSCRED): the kernel then attaches the
// sending process's pid to every message, and never joins bytes of two
// senders in one receive. Set on a listening socket, accepted sockets
// inherit it (from Linux 6.16 already for what is sent before accept).
common::Status enable_sender_credentials(int socket_fd);

// Besides its pid, a pidfd on each message's sender (SO_PASSPIDFD,
// SCM_PIDFD, Linux 6.5): the very process the kernel recorded at the send,
// which a pid reused since cannot stand for. Fails where the kernel lacks it.
// `on` false turns it off again.
common::Status enable_sender_pidfds(int socket_fd, bool on = true);

// Refuses descriptors sent to this socket from now on (SO_PASSRIGHTS, Linux
// 6.16): the sender's send fails with EPERM. Set on a listening socket,
// accepted sockets inherit it. Messages already waiting keep theirs. Fails
// where the kernel lacks it.
common::Status refuse_passed_descriptors(int socket_fd);

// Whether descriptors a peer passed wait anywhere in the socket's queue,
// looked at without taking any in (peeks with room for the credentials
// alone). Whoever drops the socket's last reference releases them: a
// socket lingering on unsent bytes, a FUSE file whose server never writes a
// dirty page back, can make that close wait as long as the peer likes.
// Shut the socket down first (the peer can queue nothing more after that),
// or the answer may be stale by the time it is used. True when it cannot
// tell.
bool queues_descriptors(int socket_fd);

// Closes `fd` on a thread of this process's own that nobody waits for: a
// descriptor a peer passed may name a file whose close never returns (its
// FUSE server does not answer the flush).
void close_elsewhere(int fd);

// One receive that also yields the sending process's pid (SCM_CREDENTIALS);
// 0 when the bytes came without credentials (sent before they were enabled,
// or by a process outside this pid namespace). `flags` go to recvmsg.
// The kernel fills these in, unless the sender names them itself, which it
// allows for another pid only to a process with CAP_SYS_ADMIN over a pid
// namespace in which that pid is seen: a pid that names a process of this
// process's own pid and user namespaces (`foreign_namespace`) was chosen by
// the kernel or by a sender as privileged here as this process.
//
// With `enable_sender_pidfds`, the receive also carries a pidfd on the
// sender, owned by the caller: `sender_pidfd_sent` says that the kernel
// named one, and `sender_pidfd` is empty when it could not open it (the
// sender is gone).
//
// Descriptors a peer passes (SCM_RIGHTS) are never closed on the caller's
// thread. With room for the credentials alone (`Room::credentials`), none is
// taken in: a receive drops them, a peek leaves them, and `truncated` says
// there were some (or the pidfd had no room). With room for a pidfd besides,
// the kernel puts a passed descriptor where the pidfd would go: it is taken
// in, handed to `close_elsewhere`, and the pidfd is missing (`truncated`).
struct Received {
  std::size_t bytes = 0;  // 0: the peer closed
  pid_t sender = 0;
  uid_t sender_uid = 0;
  bool sender_pidfd_sent = false;
  file::UniqueFd sender_pidfd;
  // The kernel had more to attach than there was room for (MSG_CTRUNC), or
  // descriptors came.
  bool truncated = false;
};
enum class Room { credentials, credentials_and_pidfd };
common::Result<Received, int> receive_from_sender(int socket_fd, char* buffer, std::size_t size, int flags = 0,
                                                  Room room = Room::credentials);

// The namespaces a peer must share with this process to be taken at its
// word: in another pid namespace, a process holding CAP_SYS_ADMIN there
// (any user's, in a user namespace of its own) may name any of that
// namespace's processes as a message's sender, and in another user
// namespace its ids and capabilities are not what they read as here.
enum class Namespace { pid, user };
// The first of the token's process's namespaces (pid, then user) that is not
// this process's own; none when it shares both.
common::Result<std::optional<Namespace>> foreign_namespace(const AuditToken& token);
// "pid namespace" or "user namespace".
std::string namespace_name(Namespace which);

// Whether the process a pidfd names has exited (its pidfd is readable).
bool has_exited(int pidfd);

// Test builds only (TAMSEL_TEST_BUILD): stops between the steps of describing
// an ancestor when the test's environment names `pid`
// (TAMSEL_TEST_PAUSE_PID), until the test removes the file named by
// TAMSEL_TEST_PAUSE_FILE, which this creates. Does nothing otherwise.
void pause_between_steps(pid_t pid);

}  // namespace platform::process_info
