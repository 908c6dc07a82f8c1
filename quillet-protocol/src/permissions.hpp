#pragma once
// The filesystem half of a command's sandbox policy: an ordered list of
// entries, each naming a path (concretely, as a glob, or symbolically) and the
// access the command has there.
//
// Every query takes the command's working directory and reads TMPDIR and the
// filesystem afresh; nothing is cached. Queries never fail: whatever cannot
// be resolved narrows access (Deny, false, or an entry left out).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillet-utils-absolute-path/absolute_path.hpp"
#include "quillet-utils-path-uri/path_uri.hpp"

namespace quillet {

// Ordered by value: the tie-break of the access decision (Deny beats Write
// beats Read between equally deep entries).
enum class FileSystemAccess : std::uint8_t { Read = 0, Write = 1, Deny = 2 };

// Restricted (0): the entries decide. Any other value: full access.
enum class FileSystemPolicyKind : std::uint8_t { Restricted = 0, Unrestricted = 1 };

// The metadata directories that stay read-only inside a writable root.
inline constexpr std::string_view PROTECTED_METADATA_NAMES[] = {".git", ".agents", ".quillet"};

struct SpecialPolicyPath {
  enum class Kind { FilesystemRoot, PlatformMinimum, ProjectRoots, EnvTmpdir, SystemTmp };
  Kind kind;
  std::optional<std::string> subpath;  // ProjectRoots only

  static SpecialPolicyPath filesystem_root() { return {Kind::FilesystemRoot, std::nullopt}; }
  static SpecialPolicyPath platform_minimum() { return {Kind::PlatformMinimum, std::nullopt}; }
  static SpecialPolicyPath project_roots(std::optional<std::string> subpath = std::nullopt) {
    return {Kind::ProjectRoots, std::move(subpath)};
  }
  static SpecialPolicyPath env_tmpdir() { return {Kind::EnvTmpdir, std::nullopt}; }
  static SpecialPolicyPath system_tmp() { return {Kind::SystemTmp, std::nullopt}; }
};

struct GlobPattern {
  std::string pattern;
};

using FileSystemPolicyPath = std::variant<PathUri, GlobPattern, SpecialPolicyPath>;

struct FileSystemPolicyEntry {
  FileSystemPolicyPath path;
  FileSystemAccess access;
};

// What the URI-level resolution of symbolic entries is made against.
struct UriResolutionContext {
  PathUri cwd;
  std::vector<PathUri> project_roots;
  std::vector<PathUri> tmpdir;
};

class FileSystemSandboxPolicy {
 public:
  FileSystemPolicyKind kind = FileSystemPolicyKind::Restricted;
  std::vector<FileSystemPolicyEntry> entries;

  bool is_unrestricted() const { return kind != FileSystemPolicyKind::Restricted; }

  FileSystemAccess resolve_access_with_cwd(std::string_view path, std::string_view cwd) const;
  bool can_write_path_with_cwd(std::string_view path, std::string_view cwd) const;
  bool has_full_disk_write_access() const;
  bool has_full_disk_read_access() const;
  std::vector<AbsolutePathBuf> get_readable_roots_with_cwd(std::string_view cwd) const;
  std::vector<AbsolutePathBuf> get_unreadable_roots_with_cwd(std::string_view cwd) const;
  std::vector<std::string> get_unreadable_globs_with_cwd(std::string_view cwd) const;
};

// Every entry resolved to an absolute path (globs and unresolvable entries
// left out), paired with its access, in entry order.
std::vector<std::pair<AbsolutePathBuf, FileSystemAccess>> resolved_entries_with_cwd(
    const std::vector<FileSystemPolicyEntry>& entries, std::string_view cwd);

// Every entry resolved to URIs of the cwd's path convention, in entry order.
std::vector<std::pair<PathUri, FileSystemAccess>> resolve_entries_to_uris(
    const std::vector<FileSystemPolicyEntry>& entries, const UriResolutionContext& context);

// The first occurrence of every path (component-wise); with `canonicalise`,
// each path first goes through `canonicalize_existing_prefix`.
std::vector<AbsolutePathBuf> dedup_paths(const std::vector<AbsolutePathBuf>& paths, bool canonicalise);

// The deepest existing ancestor (or the path itself) canonicalised, with the
// rest of the path joined back on; the path unchanged when nothing resolves.
AbsolutePathBuf canonicalize_existing_prefix(const AbsolutePathBuf& path);

// The absolute TMPDIR as a URI (empty when unset, empty or unresolvable).
std::vector<PathUri> tmpdir_path_uris();

}  // namespace quillet
