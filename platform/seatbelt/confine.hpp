#pragma once
// The mechanism half of the sandbox: what the kernel is asked to enforce for
// the rest of this process's life (and every program it executes). The
// policy half, which decides what goes into a plan, reads the profile.
//
// Tools: Landlock for filesystem access (rules are allow-lists attached to
// directory trees); a user namespace of the sandbox's own, entered by root
// too, in which every capability is then dropped; a private mount namespace
// whose tree is remounted read-only with the writable places bound back (what
// holds mode, owner, time and extended-attribute changes, which Landlock has
// no right for), with read-only overlays that Landlock cannot express (a
// protected directory inside a writable tree, made for the run where it is
// absent, so that no creation needs a decision) and directories pinned so they
// cannot be renamed or removed; a private UTS namespace; a private network
// namespace with a loopback relay for network confinement; a seccomp filter,
// with a supervisor process that the filter hands path decisions to, for what
// Landlock cannot decide (names created later, unix sockets by path).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace seatbelt {

// Whether a root of the profile (a readable or writable tree, and what is
// mounted inside one) may be spelled through a link of the user's below the
// top folder. `sandbox-exec`'s callers may: the link is followed while it
// still leads where it led when the plan was made. A caller whose policy
// refuses such roots (tamsel-helper's) follows none: a link on the way while
// the sandbox starts was swapped in by another process, and refuses the start.
enum class UserLinks { FollowedAsPlanned, Refused };

// What becomes of the processes the command leaves running. `sandbox-exec`'s
// own callers get what the platform tool does: they go on. A caller that
// runs one command per run (tamsel-helper) names `run_completed`, the read
// end of a pipe whose write end it alone holds (the command never does), and
// writes a byte there once its run has reported: a run that completed leaves
// them going on, as the platform tool would; a caller (the parent of the
// process confined) that ends before it wrote there, killed or failed, takes
// every process of the sandbox along.
struct Leftovers {
  int run_completed = -1;  // -1: they go on, whatever becomes of the caller
};

struct ConfinementPlan {
  // Filesystem. Paths are absolute; those that do not exist are skipped.
  bool full_read = false;
  bool full_write = false;
  // Readable trees; each may carry subpaths that must stay unreadable.
  struct Tree {
    std::string root;
    std::vector<std::string> excluded;
    bool operator==(const Tree&) const = default;
  };
  std::vector<Tree> read_trees;
  std::vector<Tree> write_trees;
  // Files and devices that need only their own rights.
  std::vector<std::string> read_files;
  std::vector<std::string> read_write_files;
  // Of those, the system's own (the devices, and files the profile names in
  // its own text rather than by a parameter), whose links are followed as
  // the system made them. Every other file is opened as a place mounted is
  // (`resolved_places`): a link on its way refuses the start.
  std::vector<std::string> followed_files;
  // Directories inside writable trees that must stay read-only.
  std::vector<std::string> read_only_overlays;
  // Directories that must not be renamed or removed.
  std::vector<std::string> pinned_dirs;
  // Where a writable root, read-only entry or pinned directory spelled
  // through a link of the user's led when the plan was made: its mount goes
  // there only while the link still leads there. Any other link on the way
  // to a place mounted refuses the start.
  std::vector<std::pair<std::string, std::string>> resolved_places;

  // Network.
  enum class Network { Full, None, LoopbackPorts };
  Network network = Network::None;
  std::vector<std::uint16_t> loopback_tcp_ports;  // reachable as 127.0.0.1:port
  std::vector<std::uint16_t> loopback_udp_ports;

  // Calls decided one by one, by the policy, where Landlock grants whole
  // trees as they are at the start.
  struct Supervision {
    // Path-creating, -replacing and -removing calls (and binding a socket to
    // a path) go to the supervisor.
    bool files = false;
    // Unix-domain sockets by path: connect and addressed sends, and bind,
    // each decided by the supervisor where the policy limits them.
    bool unix_connect = false;
    bool unix_bind = false;
    // No path may be reached at all: no socket that could address one is
    // created (plain filter rules, no supervisor).
    bool unix_refused = false;
    // Only the socket families a network namespace confines may be created
    // (not VSOCK, which reaches the hypervisor's host, nor the rest).
    bool families_limited = false;
    // Names made (`quick_create`) or removed (`quick_remove`) without a
    // decision: where no rule can refuse a last component anywhere the
    // kernel lets the command write, the supervisor makes such a call on the
    // copied path at once. Only the names listed in `decided_names` (sorted)
    // are decided. This holds only while the places a refused name could be
    // reached through stay where they are: each of `fixed_dirs` must be a
    // mount point in the sandbox (it can be neither renamed nor removed),
    // and each of `held_names` must be absent, a symbolic link or a mount
    // point; otherwise everything is decided.
    bool quick_create = false;
    bool quick_remove = false;
    std::vector<std::string> decided_names;
    std::vector<std::string> fixed_dirs;
    std::vector<std::string> held_names;
    // Of `held_names`, those that may be made for the run where they are
    // absent: a writable root's own protected metadata names (`.git`,
    // `.agents`, `.quillet`), whose empty directory the user's tools pass
    // over. Any other absent one (a read-only file, which the user may still
    // write on the host while the command runs; a submodule's `.git`, which
    // git writes as a file) is left to the supervisor: then nothing is held.
    std::vector<std::string> made_names;
    // The paths deny rules name one by one (the rest of `decided_names`).
    // Where each of them and each of `held_names` is a mount point in the
    // sandbox (a held name absent at the start is made for the run), the
    // kernel refuses every call the supervisor would, and no file call is
    // watched at all.
    std::vector<std::string> refused_paths;
    // Writable roots in which no repository may be made: a `.git` (in any
    // case) or a `HEAD` is refused wherever the innermost writable root
    // holding it is one of these. Such names are decided, so the kernel
    // alone never holds them.
    std::vector<std::string> repository_free_roots;
    bool operator==(const Supervision&) const = default;
  };
  Supervision supervision;

  bool operator==(const ConfinementPlan&) const = default;
};

// What the supervisor asks for each call it is handed. Paths are absolute and
// resolved by the kernel up to their last component, which is never followed.
class CallPolicy {
 public:
  enum class FileType { Directory, Regular, Symlink, Fifo, Socket, CharDevice, BlockDevice };
  virtual ~CallPolicy() = default;
  virtual bool may_create(const std::string& path, FileType type) const = 0;
  virtual bool may_remove(const std::string& path, FileType type) const = 0;
  // A name given to something that exists already (rename, exchange, link)
  // or to a symbolic link, asked besides `may_create`: what arrives whole
  // brings whatever lies below it, and a link redirects every path below.
  virtual bool may_bring_in(const std::string& path) const = 0;
  // An existing file reached through a watched call (opened with a creation
  // flag, or linked under a new name): Landlock has already decided what the
  // tree allows, so only a rule that names the path can still refuse it.
  virtual bool may_use_existing(const std::string& path, bool read, bool write) const = 0;
  // A unix-domain socket by path: connecting or sending to it, binding it.
  virtual bool may_connect(const std::string& path) const = 0;
  virtual bool may_bind(const std::string& path) const = 0;
  // Whether a symbolic link at `path` (made, linked or moved there) is judged
  // by where it leads: the user's later git, started in a folder the link
  // stands for, looks for a repository where it leads and in every folder
  // above that.
  virtual bool judges_links(const std::string& path) const = 0;
  // Whether such a link may lead to `place` (absolute, its `..` taken).
  virtual bool may_lead_to(const std::string& place) const = 0;
};

// What this kernel offers, found out at run time.
struct KernelSupport {
  int landlock_abi = 0;          // 0: none
  bool user_namespaces = false;  // needed for every plan, root's included
};
KernelSupport probe_kernel();

// Applies the plan to the calling process, which must be single-threaded (a
// process with more threads is refused before anything changes). Each step
// that fails says which, with the system's error ("setting up uid map:
// Operation not permitted (os error 1)").
// Fails (and changes nothing that matters) when the kernel lacks what the
// plan needs: never confines less than asked. A plan with supervised calls
// needs `policy`, which the supervisor (a process of its own, forked here)
// asks for the rest of the sandbox's life.
common::Status apply(const ConfinementPlan& plan, const CallPolicy* policy = nullptr, Leftovers leftovers = {});

// One line per mechanism: what it enforces for this plan.
std::vector<std::string> describe(const ConfinementPlan& plan, const KernelSupport& kernel);

}  // namespace seatbelt
