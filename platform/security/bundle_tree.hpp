#pragma once
// A bundle's entries as its signature names them: by their place inside the
// bundle, never by where a symbolic link leads. Signing and checking both
// walk a bundle and reach its entries through this file, so that a link is
// sealed as a link (its exact target) and a sealed path never passes through
// one: a link added to a bundle is an entry of its own, whatever it resolves
// to, and a link whose target leaves the bundle is refused.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"
#include "platform/security/manifest.hpp"

namespace platform::security {

// Bundle signatures list a digest for every sealed file; even a bundle of a
// hundred thousand files stays far below this. Anything larger is refused
// unread.
inline constexpr std::size_t kMaxBundleSignature = 32 << 20;

enum class EntryKind { Directory, File, Link, Other };

struct BundleEntry {
  std::string relative;  // "Contents/MacOS/app", from the bundle's own folder
  EntryKind kind;
};

// After a directory: walk its content or not.
enum class Walk { Descend, Skip };

// The bundle's folder, opened for walking (a link naming the bundle itself
// is followed: its caller chose that path).
common::Result<file::UniqueFd> open_bundle(const std::string& path);

// Every entry below the bundle, a directory before its content, names in
// byte order within a directory. Links are reported, never followed. The
// first error, the visitor's or the walk's, ends the walk.
common::Status walk_bundle(int bundle, const std::function<common::Result<Walk>(const BundleEntry&)>& visit);

// The sealed form of an entry: a regular file's content, a link's exact
// target, as hex SHA-256. Reached without following any link on the way; a
// link whose target leaves the bundle, directly or through further links,
// fails with "a symbolic link leaves the bundle: " and its own path.
common::Result<std::string> sealed_digest(int bundle, const std::string& relative);

// The envelope of code inside the bundle (a nested bundle's signature file,
// a file's embedded signature), reached without following any link; nullopt
// when it carries none.
common::Result<std::optional<Envelope>> nested_envelope(int bundle, const std::string& relative);

// A bundle's own signature file: nullopt when the bundle has none.
common::Result<std::optional<std::string>> bundle_signature(int bundle);

}  // namespace platform::security
