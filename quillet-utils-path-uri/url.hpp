#pragma once
// The small piece of URL handling that path URIs need: a parsed URL with the
// parts a path URI must not have, file-URL path segments with one fixed
// percent-encode set, and URL-safe base64 without padding.
//
// The parser follows the WHATWG rules as far as file URLs go (lower-case
// scheme and host, "\" as a separator and dot segments resolved for the file
// scheme) and keeps user info and ports for any scheme so that a path URI can
// refuse them by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quillet::url {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded as written
  std::optional<std::string> password;
  std::optional<std::string> host;    // absent: no host (file:///a)
  std::optional<std::uint16_t> port;
  std::string path;                   // percent-encoded, "/"-separated
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static common::Result<Url> parse(std::string_view text);
  std::string serialize() const;
};

// Encodes one path segment: controls, space, non-ASCII bytes and
// " # % / < > ? ` { } \ become %XX. "%" is in the set so that decoding and
// encoding again gives the same text, which keeps equality textual.
std::string encode_path_segment(std::string_view bytes);

// "%XX" with two hex digits becomes the byte; every other byte stays.
std::string percent_decode(std::string_view text);

// URL-safe alphabet, no "=" padding.
std::string base64url_encode(std::string_view bytes);
// Strict: rejects "=", characters outside the alphabet, a length of 4n+1 and
// non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace quillet::url
