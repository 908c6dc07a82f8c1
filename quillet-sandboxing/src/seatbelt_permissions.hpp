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
// names), and for writable roots one unlink denial per root. Every root and
// subpath is a held place: fails as a whole on one spelled through a link
// below the top level (a read-only subpath of a writable root may be a link
// itself), or a writable root that cannot be inspected or normalised.
common::Result<RootAccessPolicy> build_root_access_policy(AccessKind access, std::vector<RootAccessEntry> entries);

// The real path, else the lexically normal absolute path; nothing for an
// empty or relative path.
std::optional<AbsolutePathBuf> normalize_path_for_seatbelt(std::string_view path);

// Resolves a symbolic link directly below "/" (/tmp, /var on macOS);
// deeper links stay.
common::Result<AbsolutePathBuf> normalize_top_level_alias(const AbsolutePathBuf& path);

// What a profile calls a kind of place it names, in the message that
// refuses one spelled through a link: "writable root", "writable roots".
struct PlaceKind {
  std::string_view singular;
  std::string_view plural;
};
inline constexpr PlaceKind kWritableRoot{"writable root", "writable roots"};
inline constexpr PlaceKind kReadableRoot{"readable root", "readable roots"};
inline constexpr PlaceKind kReadOnlyPath{"read-only path", "read-only paths"};
inline constexpr PlaceKind kDeniedPath{"denied path", "denied paths"};
inline constexpr PlaceKind kUnixSocketPath{"unix socket path", "unix socket paths"};
inline constexpr PlaceKind kToolDirectory{"tool directory", "tool directories"};

// Whether the last name of a held place may itself be a link: only where the
// policy, not the user, names the place (a protected `.git` that is a link
// stays read-only as the link, and where it leads).
enum class FinalLink { Refused, Kept };

// A path the profile names, as it was found when it was held. Its top-level
// alias is resolved (/tmp, /var on macOS; /bin, /lib on Debian); every name
// below the top folder was opened from its folder's descriptor without
// following a link, and what it is was read from that descriptor.
struct HeldPlace {
  AbsolutePathBuf path;
  // The file type (S_IFDIR, S_IFREG, S_IFLNK for a kept final link, ...);
  // none where the walk stopped before the end.
  std::optional<unsigned> type;
  // Why the walk stopped (ENOENT where the place or a folder above it is
  // absent, EACCES where it cannot be searched); 0 where it did not.
  int absent_because = 0;
};

// The one place where a path a profile names (a root, a read-only or denied
// path, a unix socket path, the tool directory) is turned into the text of
// its rule. The rules of the sandbox that enforces the profile are laid on
// the same spelling, opened the same way (no link followed below the top
// folder), so a link found on the way now or put there later refuses the
// start rather than move the rule to where it leads. Fails, naming the
// link, where one lies on the way below the top level.
common::Result<HeldPlace> held_place(const AbsolutePathBuf& path, const PlaceKind& kind,
                                     FinalLink final_link = FinalLink::Refused);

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
