#include "url.hpp"

#include <fmt/format.h>

namespace quillet::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_segment_set(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '`': case '{': case '}': case '\\':
      return true;
    default:
      return false;
  }
}

// The set applied to a path that arrives as URL text: like the segment set,
// but "%" (already-encoded bytes) and "/" (the separator) pass through.
std::string encode_parsed_path(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '%' && c != '/' && in_segment_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string lower;
  for (char c : s) lower += to_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves "." and ".." segments the way a special URL's path parser does.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return "/";
  bool trailing = false;
  std::size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t end = path.find('/', i);
    std::string_view segment = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    bool last = end == std::string_view::npos;
    trailing = false;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (is_single_dot(segment)) {
      trailing = last;
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

common::Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return common::Error("relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return common::Error("relative URL without a base");
    }
    url.scheme += to_lower(c);
  }
  std::string rest(text.substr(colon + 1));
  bool file = url.scheme == "file";
  if (file) {
    for (auto& c : rest)
      if (c == '\\') c = '/';
  }

  if (auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    url.query = rest.substr(question + 1);
    rest.resize(question);
  }

  std::string_view remaining = rest;
  if (remaining.substr(0, 2) == "//") {
    remaining.remove_prefix(2);
    std::size_t slash = remaining.find('/');
    std::string_view authority = remaining.substr(0, slash);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    }
    std::string_view host = authority;
    // A port follows the last ":" unless that ":" sits inside an IPv6 literal.
    if (auto port_colon = authority.rfind(':');
        port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      host = authority.substr(0, port_colon);
      std::string_view digits = authority.substr(port_colon + 1);
      if (!digits.empty()) {
        unsigned long value = 0;
        for (char c : digits) {
          if (!is_digit(c)) return common::Error("invalid port number");
          value = value * 10 + static_cast<unsigned>(c - '0');
          if (value > 65535) return common::Error("invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    std::string lowered;
    for (char c : host) lowered += to_lower(c);
    if (!lowered.empty()) url.host = lowered;
    if (!file && !url.host) return common::Error("empty host");
  }
  url.path = encode_parsed_path(remaining);
  if (file) url.path = resolve_dot_segments(url.path);
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  bool authority = host.has_value() || scheme == "file";
  if (authority) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    if (host) out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string encode_path_segment(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (in_segment_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = alphabet_index(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace quillet::url
