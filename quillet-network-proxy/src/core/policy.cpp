#include "quillet-network-proxy/src/core/policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/text/unicode_space.hpp"

namespace quillet::network_proxy {
std::optional<ip::address_v4> parse_ipv4_literal(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  std::size_t octet = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    bytes[octet++] = static_cast<unsigned char>(value);
    if (octet == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parse_ipv6_literal(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  const std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::address_v6(bytes);
}

std::optional<ip::address> parse_ip_literal(std::string_view text) {
  if (auto v4 = parse_ipv4_literal(text)) return ip::address(*v4);
  if (auto v6 = parse_ipv6_literal(text)) return ip::address(*v6);
  return std::nullopt;
}

bool is_ip_literal(std::string_view text) { return parse_ip_literal(text).has_value(); }

namespace {

// Dotted decimal without the formatted-output machinery inet_ntop goes
// through: every request's host passes here several times.
std::string dotted_decimal(const ip::address_v4::bytes_type& bytes) {
  char text[16];
  char* out = text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *out++ = '.';
    const unsigned v = bytes[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, out);
}

}  // namespace

std::optional<std::string> canonical_ip_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Four decimal parts without leading zeros are already the one text of
  // their address, and by far the most common spelling of one.
  if (parse_ipv4_literal(text)) return std::string(text);
  if (text.find(':') != std::string_view::npos) {
    auto v6 = parse_ipv6_literal(text);
    if (!v6) return std::nullopt;
    const auto b = v6->to_bytes();
    bool zero80 = true;
    for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
    const bool mapped = zero80 && b[10] == 0xFF && b[11] == 0xFF;
    const bool compatible = zero80 && b[10] == 0 && b[11] == 0 && !v6->is_unspecified() && !v6->is_loopback();
    if (mapped || compatible) return dotted_decimal({b[12], b[13], b[14], b[15]});
    return v6->to_string();
  }
  // The forms inet_aton reads: one to four parts, each decimal, octal
  // (leading 0) or hexadecimal (0x). The resolver reads numeric hosts with
  // the same parser; only the characters those forms use are handed to it,
  // so its leniency after a blank never comes into play.
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != 'x' && c != 'X' && c != '.') return std::nullopt;
  }
  const std::string s(text);
  in_addr addr{};
  if (inet_aton(s.c_str(), &addr) == 0) return std::nullopt;
  ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &addr.s_addr, 4);
  return dotted_decimal(bytes);
}

std::string normalize_dns_host(std::string_view host) {
  std::string h(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (auto canonical = canonical_ip_text(h)) return std::move(*canonical);
  if (const auto pos = h.find("%25"); pos != std::string::npos) {
    // A percent-encoded zone separator is decoded once.
    if (auto prefix = canonical_ip_text(std::string_view(h).substr(0, pos))) {
      return *prefix + "%" + h.substr(pos + 3);
    }
  }
  if (const auto pos = h.find('%'); pos != std::string::npos) {
    if (auto prefix = canonical_ip_text(std::string_view(h).substr(0, pos))) return *prefix + h.substr(pos);
  }
  return h;
}

bool is_valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  const std::string_view address = zone_stripped(host);
  if (address != host) {
    // Only an IPv6 address has a zone (an interface).
    const std::string_view zone = host.substr(address.size() + 1);
    if (zone.empty() || address.find(':') == std::string_view::npos) return false;
    return std::all_of(zone.begin(), zone.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
  }
  if (is_ip_literal(host)) return true;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string normalize_host(std::string_view host) {
  const std::string_view t = unicode_space::trim(host);
  if (!t.empty() && t.front() == '[') {
    if (const auto close = t.find(']'); close != std::string_view::npos) {
      return normalize_dns_host(t.substr(1, close - 1));
    }
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons == 1) return normalize_dns_host(t.substr(0, t.find(':')));
  return normalize_dns_host(t);
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

std::string_view zone_stripped(std::string_view host) {
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    if (is_ip_literal(host.substr(0, pct))) return host.substr(0, pct);
  }
  return host;
}

bool is_loopback_host(std::string_view host) {
  const std::string_view h = zone_stripped(host);
  if (h == "localhost") return true;
  if (auto v4 = parse_ipv4_literal(h)) return v4->to_bytes()[0] == 127;
  if (auto v6 = parse_ipv6_literal(h)) return *v6 == ip::address_v6::loopback();
  return false;
}

namespace {

bool is_non_public_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 0 && b[2] == 0) || (b[0] == 192 && b[1] == 0 && b[2] == 2) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 198 && (b[1] & 0xFE) == 18) ||
         (b[0] == 198 && b[1] == 51 && b[2] == 100) || (b[0] == 203 && b[1] == 0 && b[2] == 113) || b[0] >= 224;
}

bool is_non_public_v6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero = first80_zero && b[i] == 0;
  if (first80_zero) {
    const bool compat = b[10] == 0 && b[11] == 0;
    const bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    if (compat || mapped) {
      if (a == ip::address_v6::loopback()) return true;
      return is_non_public_v4(ip::address_v4({b[12], b[13], b[14], b[15]}));
    }
  }
  if (a.is_unspecified() || a == ip::address_v6::loopback()) return true;
  if (b[0] == 0xFF) return true;                           // multicast
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  return false;
}

}  // namespace

bool is_non_public_ip(const ip::address& addr) {
  return addr.is_v4() ? is_non_public_v4(addr.to_v4()) : is_non_public_v6(addr.to_v6());
}

std::string normalize_domain_pattern(std::string_view pattern) {
  const std::string_view t = unicode_space::trim(pattern);
  if (t == "*") return "*";
  if (t.size() >= 3 && t.substr(0, 3) == "**.") return "**." + normalize_host(t.substr(3));
  if (t.substr(0, 2) == "*.") return "*." + normalize_host(t.substr(2));
  return normalize_host(t);
}

std::vector<std::string> expand_domain_pattern(std::string_view pattern) {
  const std::string_view p = unicode_space::trim(pattern);
  if (p.empty()) return {""};
  if (p.substr(0, 3) == "**.") {
    const std::string_view d = unicode_space::trim(p.substr(3));
    if (d.empty()) return {""};
    return {std::string(d), "?*." + std::string(d)};
  }
  if (p.substr(0, 2) == "*.") {
    const std::string_view d = unicode_space::trim(p.substr(2));
    if (d.empty()) return {""};
    return {"?*." + std::string(d)};
  }
  return {std::string(p)};
}

bool is_global_wildcard_domain_pattern(std::string_view pattern) {
  for (const auto& g : expand_domain_pattern(normalize_domain_pattern(pattern))) {
    if (g == "*") return true;
  }
  return false;
}

common::Result<DomainMatcher> compile_domain_matcher(const std::vector<std::string>& patterns,
                                                     bool reject_global_wildcard) {
  std::set<std::string> seen;
  std::vector<glob::Matcher> globs;
  glob::Options options;
  options.case_insensitive = true;
  for (const auto& entry : patterns) {
    if (reject_global_wildcard && is_global_wildcard_domain_pattern(entry)) {
      return common::Error(
          "unsupported global wildcard domain pattern \"*\"; use exact hosts or scoped wildcards "
          "like *.example.com or **.example.com");
    }
    for (auto& g : expand_domain_pattern(normalize_domain_pattern(entry))) {
      if (!seen.insert(g).second) continue;
      auto compiled = glob::compile(g, options);
      if (!compiled) { return std::move(compiled).error().context(fmt::format("invalid glob pattern: {}", g)); }
      globs.push_back(std::move(*compiled));
    }
  }
  return DomainMatcher(glob::Set(std::move(globs)));
}

common::Error invalid_glob_pattern_error(std::string_view pattern, const common::Error& cause) {
  return common::Error(fmt::format("invalid glob pattern {}: {}", pattern, cause.message()));
}

}  // namespace quillet::network_proxy
