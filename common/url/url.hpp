#pragma once
// A URL parser after the WHATWG URL Standard, for absolute URLs without a
// base: scheme, credentials, host (domains lower-cased, IPv4 in all the
// standard's number forms, IPv6 compressed, opaque hosts of non-special
// schemes), port (a scheme's default port is not recorded), path, query and
// fragment.
//
// URL references (RFC 3986) are parsed too: an absolute URL as above, or a
// relative reference ("/s.png?x=1", "//host/p", "a/b#f"), and a query item can
// be appended to either.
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
  std::string scheme{};    // lower case, without ':'; empty for a relative reference
  std::string username{};  // as written (percent-encoded form)
  std::string password{};
  std::optional<std::string> host{};  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port{};
  std::string path{};
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};
};

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special(std::string_view scheme);

// Nothing when the text is not a valid absolute URL.
std::optional<Url> parse(std::string_view text);

// An absolute URL (as `parse`) or a relative reference (empty scheme, a host
// only after "//"). Nothing for the empty text, and for text holding a
// character no URI may hold (spaces, controls, non-ASCII, '<', '"', ...) or a
// '%' not followed by two hex digits: such text is not a reference yet.
std::optional<Url> parse_reference(std::string_view text);

// Appends name=value after the query's items (a query is made when there is
// none). Characters that would end or split an item ('&', '=', '+', '#') and
// those no query may hold are percent-encoded.
void append_query_item(Url& url, std::string_view name, std::string_view value);

// The URL's text: absolute, or the reference as a relative one.
std::string serialize(const Url& url);

}  // namespace url
