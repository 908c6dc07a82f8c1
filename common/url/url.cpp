#include "common/url/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of a WHATWG IPv4 address: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix || (radix != 16 && !is_digit(c))) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // keeps "too big" without overflow
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::string_view s = host;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ull << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  const std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      const auto u = static_cast<unsigned char>(c);
      if (forbidden_host_code_point(u)) return std::nullopt;
      if (u <= 0x1F || u >= 0x7F) {
        out += fmt::format("%{:02X}", u);
      } else {
        out += c;
      }
    }
    return out;
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The characters of RFC 3986 (unreserved, general and sub-delimiters), '%'
// aside.
bool is_uri_char(unsigned char c) {
  if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
  return std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr && c != 0;
}

// What a query item may hold as it is: the query's characters less those
// that end or split an item.
bool is_query_item_char(unsigned char c) { return is_uri_char(c) && std::strchr("&=+#[]", c) == nullptr; }

bool has_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string percent_encode_query_item(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (is_query_item_char(u)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  Url u;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    u.scheme += lower(s[i]);
    ++i;
  }
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  s.remove_prefix(i + 1);
  const bool special = is_special(u.scheme);
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && u.scheme != "file") {
    while (!s.empty() && is_sep(s.front())) s.remove_prefix(1);
    has_authority = true;
  } else if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    s.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < s.size() && !is_sep(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(0, end);
    s.remove_prefix(end);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (u.scheme == "file") return std::nullopt;
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto colon = userinfo.find(':');
      u.username = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) u.password = std::string(userinfo.substr(colon + 1));
    }
    // The host ends at a ':' outside brackets.
    std::size_t host_end = 0;
    bool in_brackets = false;
    while (host_end < authority.size()) {
      const char c = authority[host_end];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
      ++host_end;
    }
    std::string_view host = authority.substr(0, host_end);
    if (host_end < authority.size()) {
      if (u.scheme == "file") return std::nullopt;
      std::string_view port = authority.substr(host_end + 1);
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          if (!is_digit(c)) return std::nullopt;
          value = value * 10 + (c - '0');
          if (value > 65535) return std::nullopt;
        }
        if (default_port(u.scheme) != value) u.port = static_cast<std::uint16_t>(value);
      }
      if (host.empty()) return std::nullopt;
    }
    if (host.empty()) {
      if (special && u.scheme != "file") return std::nullopt;
      if (!u.username.empty() || !u.password.empty() || u.port) return std::nullopt;
      if (u.scheme != "file") u.host = std::string();
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return std::nullopt;
      // A file URL's "localhost" is the empty host, which counts as none.
      if (!(u.scheme == "file" && *parsed == "localhost")) u.host = std::move(*parsed);
    }
  }

  const auto fragment = s.find('#');
  if (fragment != std::string_view::npos) {
    u.fragment = std::string(s.substr(fragment + 1));
    s = s.substr(0, fragment);
  }
  const auto query = s.find('?');
  if (query != std::string_view::npos) {
    u.query = std::string(s.substr(query + 1));
    s = s.substr(0, query);
  }
  u.path = std::string(s);
  if (special && u.path.empty()) u.path = "/";
  return u;
}

std::optional<Url> parse_reference(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::nullopt;
      i += 2;
    } else if (!is_uri_char(c)) {
      return std::nullopt;
    }
  }
  if (has_scheme(text)) return parse(text);
  // A relative reference reads like the rest of a URL of a scheme without
  // special rules: an authority after "//", then path, query and fragment.
  auto relative = parse(std::string("x-relative:") + std::string(text));
  if (!relative) return std::nullopt;
  relative->scheme.clear();
  return relative;
}

void append_query_item(Url& url, std::string_view name, std::string_view value) {
  std::string item = percent_encode_query_item(name) + "=" + percent_encode_query_item(value);
  if (!url.query || url.query->empty()) {
    url.query = std::move(item);
  } else {
    *url.query += "&" + item;
  }
}

std::string serialize(const Url& url) {
  std::string out = url.scheme.empty() ? std::string() : url.scheme + ":";
  if (url.host || url.scheme == "file") {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    if (url.host) out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace url
