#pragma once
// Absolute, lexically normal paths and the few filesystem-aware operations
// every sandbox rule and configuration location passes through.
//
// Paths are byte strings with "/" as the only separator. Nothing here follows
// a symbolic link unless the operation says so: lexical normalisation turns
// /a/link/.. into /a whatever link points to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace quillet {

// The components of a path as the lexical rules see them: "/" for a leading
// root, "." and ".." as themselves, every other non-empty piece as a normal
// component. Repeated and trailing separators produce nothing.
std::vector<std::string_view> path_components(std::string_view path);

// Lexical normalisation: "." vanishes, ".." removes the component before it
// and never climbs above the root; an empty result becomes ".".
std::string lexically_normalize(std::string_view path);

// Component-wise comparisons: "/a//b/" equals "/a/b"; "/a/bc" does not start
// with "/a/b".
bool paths_equal(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view prefix);

// The lexical parent (components minus the last), or nothing for "/", ".",
// the empty path or a single relative component.
std::optional<std::string> lexical_parent(std::string_view path);

// The current user's home directory: HOME when set and not empty, else the
// user database entry of the real user id, when it has a non-empty one.
std::optional<std::string> home_directory();

// `maybe_expand_home_directory` against an explicitly given home directory,
// so callers (and tests) can decide where the home comes from.
std::string expand_home_directory(std::string_view path, const std::optional<std::string>& home);

// The current directory joined with `path` and normalised; fails only when
// the current directory cannot be read (the operating system's error).
common::Result<std::string> absolutize(std::string_view path);

// `path` joined onto `base` (unless `path` is absolute) and normalised.
// Absolute when either is absolute; never fails.
std::string absolutize_from(std::string_view path, std::string_view base);

// "\\?\UNC\srv" and "\\.\UNC\srv" become "\\srv"; "\\?\C:\x" and "\\.\C:/x"
// lose their device prefix; anything else gives nothing.
std::optional<std::string> normalize_windows_device_path(std::string_view text);

class AbsolutePathBuf {
 public:
  // "~" and "~/rest" expanded to the current user's home; everything else,
  // ~user included, returned unchanged.
  static std::string maybe_expand_home_directory(std::string_view path);

  // Home expansion, then `absolutize`: a relative path is taken against the
  // current directory, not refused.
  static common::Result<AbsolutePathBuf> try_from(std::string_view path);

  // Home expansion, then `absolutize_from` against `base`; never fails.
  static AbsolutePathBuf resolve_path_against_base(std::string_view path, const AbsolutePathBuf& base);

  // Wraps a text already known to be absolute, normalising it lexically.
  // Returns nothing for a relative text.
  static std::optional<AbsolutePathBuf> from_absolute(std::string_view path);

  const std::string& str() const { return path_; }
  std::string_view view() const { return path_; }

  // `name` resolved against this path (home expansion, then absolutize_from).
  AbsolutePathBuf join(std::string_view name) const;
  std::optional<AbsolutePathBuf> parent() const;
  bool starts_with(const AbsolutePathBuf& prefix) const { return path_starts_with(path_, prefix.path_); }
  // The part of this path below `prefix`, without a leading "/"; nothing
  // when `prefix` is not a component-wise prefix.
  std::optional<std::string> strip_prefix(const AbsolutePathBuf& prefix) const;

  // Both sides are normal, so text equality is component-wise equality.
  friend bool operator==(const AbsolutePathBuf&, const AbsolutePathBuf&) = default;
  friend auto operator<=>(const AbsolutePathBuf&, const AbsolutePathBuf&) = default;

 private:
  explicit AbsolutePathBuf(std::string normal) : path_(std::move(normal)) {}
  std::string path_;
};

// The path with links resolved, except that a path passing through a link
// below the top level keeps its logical form; a path that does not exist
// comes back in logical form. Fails only as `absolutize` does.
common::Result<AbsolutePathBuf> canonicalize_preserving_symlinks(std::string_view path);

// The text of an operating-system error number, as every caller here reports it.
std::string os_error_text(int error_number);

}  // namespace quillet
