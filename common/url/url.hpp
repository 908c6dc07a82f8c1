#pragma once
// A URL parser after the WHATWG URL Standard, for absolute URLs without a
// base: scheme, credentials, host (domains lower-cased, IPv4 in all the
// standard's number forms, IPv6 compressed, opaque hosts of non-special
// schemes), port (a scheme's default port is not recorded), path, query and
// fragment.
//
// Not implemented: internationalised domain names (non-ASCII hosts are kept
// as their lower-cased UTF-8 text instead of being converted to punycode),
// and the percent-encoding of path, query and fragment (they are kept raw).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // as written (percent-encoded form)
  std::string password;
  std::optional<std::string> host;  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special(std::string_view scheme);

// Nothing when the text is not a valid absolute URL.
std::optional<Url> parse(std::string_view text);

}  // namespace url
