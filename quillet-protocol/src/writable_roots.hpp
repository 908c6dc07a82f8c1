#pragma once
// The writable roots of a filesystem policy, each with the places inside it
// that stay read-only: version-control and agent-tooling metadata, the
// directory a worktree's ".git" file points to, and policy entries inside the
// root that are not writable.

#include <string>
#include <string_view>
#include <vector>

#include "quillet-protocol/src/permissions.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet {

struct RootAccessEntry {
  AbsolutePathBuf root;
  std::vector<AbsolutePathBuf> read_only_subpaths;
  // Metadata names writable neither at the root nor at its aliases; the rules
  // keep such a child read-only even before it exists.
  std::vector<std::string> protected_names;
};

// Empty when the policy may write everywhere. Problems with a ".git" file are
// logged at error level (target "quillet_protocol") and only narrow what is
// protected.
std::vector<RootAccessEntry> writable_roots_with_protected_subpaths(const FileSystemSandboxPolicy& policy,
                                                                    std::string_view cwd);

// Resolves a symbolic link directly below "/" (such as /tmp or /var on macOS,
// /bin here); deeper links are left alone. Unchanged when anything fails.
AbsolutePathBuf normalize_writable_root(const AbsolutePathBuf& path);

}  // namespace quillet
