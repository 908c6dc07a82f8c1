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
// protected directory inside a writable tree) and directories pinned so they
// cannot be renamed or removed; a private UTS namespace; a private network
// namespace with a loopback relay for network confinement.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace seatbelt {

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
  // Directories that may be listed, without what lies below them.
  std::vector<std::string> list_dirs;
  // Files and devices that need only their own rights.
  std::vector<std::string> read_files;
  std::vector<std::string> read_write_files;
  // Directories inside writable trees that must stay read-only.
  std::vector<std::string> read_only_overlays;
  // Directories that must not be renamed or removed.
  std::vector<std::string> pinned_dirs;

  // Network.
  enum class Network { Full, None, LoopbackPorts };
  Network network = Network::None;
  std::vector<std::uint16_t> loopback_tcp_ports;  // reachable as 127.0.0.1:port
  std::vector<std::uint16_t> loopback_udp_ports;

  bool operator==(const ConfinementPlan&) const = default;
};

// What this kernel offers, found out at run time.
struct KernelSupport {
  int landlock_abi = 0;          // 0: none
  bool user_namespaces = false;  // needed for every plan, root's included
};
KernelSupport probe_kernel();

// Applies the plan to the calling process, which must be single-threaded.
// Fails (and changes nothing that matters) when the kernel lacks what the
// plan needs: never confines less than asked.
common::Status apply(const ConfinementPlan& plan);

// One line per mechanism: what it enforces for this plan.
std::vector<std::string> describe(const ConfinementPlan& plan, const KernelSupport& kernel);

}  // namespace seatbelt
