#include "quillet-network-proxy/src/http/target.hpp"

#include <cctype>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/url/url.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"

namespace quillet::network_proxy {

namespace http = boost::beast::http;

namespace {

bool reg_name_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::uint16_t default_port_for_scheme(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

std::string target_text(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    if (!parse_ipv6_literal(out.host)) return std::nullopt;
    out.bracketed = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (out.host.empty()) return std::nullopt;
    for (unsigned char c : out.host) {
      if (!reg_name_char(c)) return std::nullopt;
    }
  }
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

common::Result<RequestTarget> parse_request_target(const Request& request) {
  const std::string_view raw(request.target().data(), request.target().size());
  if (raw.find("://") != std::string_view::npos) {
    // The URL rules read a backslash before the query as a '/', so the host
    // ends at it; what follows is then no origin-form path an origin could
    // read the same way (and no URI holds a backslash at all). Refused, not
    // rewritten: the client meant something no origin would be sent.
    if (raw.substr(0, raw.find_first_of("?#")).find('\\') != std::string_view::npos) {
      return common::Error(fmt::format("invalid request target {}", logging::escape(raw)));
    }
    auto parsed = url::parse(raw);
    if (!parsed || !parsed->host || parsed->host->empty()) {
      return common::Error(fmt::format("invalid request target {}", logging::escape(raw)));
    }
    RequestTarget t;
    t.scheme = parsed->scheme;
    t.host = strip_brackets(*parsed->host);
    t.explicit_port = parsed->port;
    t.port = parsed->port ? *parsed->port : default_port_for_scheme(t.scheme);
    t.absolute_form = true;
    t.origin_form = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) t.origin_form += "?" + *parsed->query;
    return t;
  }
  if (auto it = request.find(http::field::host); it != request.end()) {
    if (auto hp = parse_host_port(sv(it->value()))) {
      RequestTarget t;
      t.scheme = "http";
      t.host = hp->host;
      t.explicit_port = hp->port;
      t.port = hp->port.value_or(80);
      return t;
    }
  }
  return common::Error("no authority in request target or Host header");
}

RequestUri parse_request_uri(std::string_view target) {
  RequestUri uri;
  target = target.substr(0, target.find('#'));
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) uri.query = std::string(target.substr(question + 1));
  std::string_view before_query = target.substr(0, question);
  if (before_query.empty() || before_query.front() == '/' || before_query == "*") {
    uri.path = std::string(before_query);
    return uri;
  }
  if (auto sep = before_query.find("://"); sep != std::string_view::npos && sep > 0) {
    uri.absolute = true;
    std::string_view rest = before_query.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    uri.authority = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) uri.path = std::string(rest.substr(slash));
    return uri;
  }
  uri.authority = std::string(before_query);
  return uri;
}

std::string_view RequestUri::hook_path() const {
  if (!absolute && !authority.empty()) return {};
  if (path.empty() && (absolute || query)) return "/";
  return path;
}

std::string RequestUri::log_path() const {
  if (!absolute && !authority.empty()) return "";
  if (path.empty()) return absolute || query ? "/" : "";
  return path;
}

std::string RequestUri::upstream_path() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

}  // namespace quillet::network_proxy
