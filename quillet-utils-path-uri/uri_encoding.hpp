#pragma once
// The encodings path URIs are made of: file-URL path segments with one fixed
// percent-encode set, and URL-safe base64 without padding. URL parsing itself
// is the common parser's.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::uri_encoding {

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

}  // namespace quillet::uri_encoding
