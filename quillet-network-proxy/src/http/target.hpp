#pragma once
// A request's target, parsed once and carried to everything that reads it:
// where a forwarded request goes (`RequestTarget`: policy, Host check,
// route, dial, request line) and the pieces of an intercepted request's URI
// (`RequestUri`: host check, hooks, log lines, the path sent upstream).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/http/message.hpp"

namespace quillet::network_proxy {

// 80 for http and ws, 443 for https and wss, 1080 for socks5 and socks5h,
// 80 for anything else.
std::uint16_t default_port_for_scheme(std::string_view scheme);

// "host:port", an IPv6 host in square brackets.
std::string target_text(std::string_view host, std::uint16_t port);

// host[:port] as an authority: an IPv6 host in brackets (kept without
// them), a registered name of URI characters, a decimal port.
struct HostPort {
  std::string host;
  bool bracketed = false;
  std::optional<std::uint16_t> port;
};
std::optional<HostPort> parse_host_port(std::string_view text);

// Where a forwarded request goes, parsed once from the request and shared by
// the front end (policy, Host check) and the upstream client (route, dial,
// the request line it sends): the absolute-form URI, else the Host header.
struct RequestTarget {
  std::string scheme;
  std::string host;  // without brackets, not normalised
  std::optional<std::uint16_t> explicit_port;
  std::uint16_t port = 0;
  bool absolute_form = false;
  std::string origin_form;  // path and query ("/" at least) of an absolute-form target
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};
common::Result<RequestTarget> parse_request_target(const Request& request);

// A request line's target in the forms an intercepted request may carry:
// origin form ("/p?q"), absolute form ("https://h/p?q"), authority form
// ("h:443") or "*". A fragment is never part of it.
struct RequestUri {
  bool absolute = false;             // it named a scheme
  std::string authority;             // absolute and authority forms
  std::string path;                  // up to the query; "*" for the asterisk form
  std::optional<std::string> query;  // after '?'

  // The path the hooks match: "/" for an absolute form without one and for
  // a query alone; empty for the authority form.
  std::string_view hook_path() const;
  // The path a log line shows (no query): "/" when empty, but empty for the
  // authority form.
  std::string log_path() const;
  // Path and query as the request goes upstream: "/" at least.
  std::string upstream_path() const;
};
RequestUri parse_request_uri(std::string_view target);

}  // namespace quillet::network_proxy
