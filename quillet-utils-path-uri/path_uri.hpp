#pragma once
// A filesystem path held as a file URL, so that equality, containment and
// depth are decided on URL path segments the same way for POSIX paths,
// Windows paths and byte strings no URL can express.
//
// A path no URL can express is carried as "file:///%00/bad/path/" followed by
// its raw bytes in unpadded URL-safe base64 (the bytes of a POSIX path, the
// UTF-16LE units of a Windows one). Such a URI equals only itself and
// contains nothing but itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/url/url.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"
#include "quillet-utils-path-uri/uri_encoding.hpp"

namespace quillet {

// The operating system the program is built for, as named in conversion errors.
#if defined(__APPLE__)
inline constexpr std::string_view kTargetOsName = "macos";
#else
inline constexpr std::string_view kTargetOsName = "linux";
#endif

enum class PathConvention { Posix, Windows, Undetermined };

class PathUriParseError {
 public:
  enum class Kind {
    InvalidUri,
    UnsupportedScheme,
    InvalidFileUriPath,
    CredentialsNotAllowed,
    PortNotAllowed,
    QueryNotAllowed,
    FragmentNotAllowed,
    JoinPathMustBeDescendant,
  };

  PathUriParseError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind() const { return kind_; }
  // The scheme, the offending path or the joined text, depending on the kind.
  const std::string& payload() const { return payload_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string payload_;
};

class PathUri {
 public:
  // Refuses what a path URI must not carry; drops a "localhost" host and
  // upper-cases a host-less drive letter.
  static common::Result<PathUri, PathUriParseError> from_url(::url::Url url);
  // Parses the text with the common URL parser first; a text that is no
  // absolute URL gives InvalidUri. (That parser already refuses credentials
  // and ports in file URLs; `from_url` checks them for URLs built otherwise.)
  static common::Result<PathUri, PathUriParseError> parse(std::string_view text);

  // Never fails: a path no POSIX file URL can express gets the fallback form.
  static PathUri from_abs_path(const AbsolutePathBuf& path);

  // Fails with the URI text as message ("invalid input").
  common::Result<AbsolutePathBuf> to_abs_path() const;

  PathConvention infer_path_convention() const;
  common::Result<PathUri, PathUriParseError> join(std::string_view path) const;
  common::Result<PathUri, PathUriParseError> join_descendant(std::string_view path) const;
  std::optional<PathUri> parent() const;
  // Whether `prefix` names this path or one of its ancestors, by whole segments.
  bool starts_with(const PathUri& prefix) const;
  std::optional<std::size_t> lexical_depth() const;
  std::optional<std::string> windows_identity_path_bytes() const;

  // Whether this is the fallback form for an unrepresentable path, and its bytes.
  std::optional<std::string> unrepresentable_path_bytes() const;
  bool is_unrepresentable() const { return unrepresentable_path_bytes().has_value(); }

  const std::string& as_str() const { return text_; }
  const ::url::Url& url() const { return url_; }

  friend bool operator==(const PathUri& a, const PathUri& b);

 private:
  explicit PathUri(::url::Url url) : url_(std::move(url)), text_(::url::serialize(url_)) {}
  static PathUri unrepresentable(std::string_view raw_bytes);
  // Views into the URL path, in their encoded form.
  std::optional<std::vector<std::string_view>> lexical_segments(bool windows) const;

  ::url::Url url_;
  std::string text_;
};

}  // namespace quillet
