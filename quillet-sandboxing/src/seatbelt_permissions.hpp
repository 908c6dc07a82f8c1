#pragma once
// Fragments of a Seatbelt profile for filesystem roots, deny-read globs and
// unix-domain sockets. Paths never stand in the rules as text: each becomes a
// named parameter that the sandbox-exec command line defines with -D and the
// rule refers to with (param "NAME"). Only regular expressions (deny-read
// globs, protected entry names) carry path text, escaped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-protocol/src/writable_roots.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::seatbelt {

struct SeatbeltParam {
  std::string name;   // ASCII
  std::string value;  // path bytes, not necessarily UTF-8
  friend bool operator==(const SeatbeltParam&, const SeatbeltParam&) = default;
};

enum class AccessKind { Read, Write };

struct RootAccessPolicy {
  std::string text;  // may be empty
  std::vector<SeatbeltParam> params;
};

// Either every unix-domain socket, or the listed absolute socket paths.
struct UnixSocketAllowAll {};
using UnixSocketPolicy = std::variant<UnixSocketAllowAll, std::vector<AbsolutePathBuf>>;

// One allow rule for all roots (with their excluded subpaths and protected
// names), and for writable roots one unlink denial per root. Fails as a whole
// on a symlinked writable root below the top level or a path that cannot be
// inspected or normalised.
common::Result<RootAccessPolicy> build_root_access_policy(AccessKind access, std::vector<RootAccessEntry> entries);

// The real path, else the lexically normal absolute path; nothing for an
// empty or relative path.
std::optional<AbsolutePathBuf> normalize_path_for_seatbelt(std::string_view path);

// Resolves a symbolic link directly below "/" (/tmp, /var on macOS);
// deeper links stay.
common::Result<AbsolutePathBuf> normalize_top_level_alias(const AbsolutePathBuf& path);

// A glob as an anchored regular expression; with `match_descendants`, a
// pattern without wildcards also matches everything below it. Nothing for
// an empty pattern.
std::optional<std::string> glob_to_seatbelt_regex(std::string_view pattern, bool match_descendants);

// Socket paths de-duplicated and numbered in byte order of their text.
std::vector<std::pair<AbsolutePathBuf, std::size_t>> unix_socket_path_params(const UnixSocketPolicy& policy);
std::string build_unix_socket_policy(const UnixSocketPolicy& policy);

// Backslash before each regex metacharacter (# $ & ( ) * + - . ? [ \ ] ^ { | } ~).
std::string escape_regex(std::string_view text);

// `text` as the body of a profile's string literal: double quotes escaped.
std::string quote_escaped(std::string_view text);

}  // namespace quillet::seatbelt
