#include "quillet-utils-path-uri/path_uri.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/text/utf8.hpp"

namespace quillet {
namespace {

constexpr std::string_view kUnrepresentablePrefix = "file:///%00/bad/path/";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "c:" or "c%3A" / "c%3a": a drive letter as the first segment of a file URL.
bool is_drive_segment(std::string_view s, bool lower_only) {
  auto letter_ok = [&](char c) { return lower_only ? (c >= 'a' && c <= 'z') : is_ascii_letter(c); };
  if (s.size() == 2) return letter_ok(s[0]) && s[1] == ':';
  if (s.size() == 4) return letter_ok(s[0]) && (s.substr(1) == "%3A" || s.substr(1) == "%3a");
  return false;
}

std::optional<std::string> decode_unrepresentable(std::string_view text) {
  if (text.size() <= kUnrepresentablePrefix.size() ||
      text.substr(0, kUnrepresentablePrefix.size()) != kUnrepresentablePrefix) {
    return std::nullopt;
  }
  std::string_view encoded = text.substr(kUnrepresentablePrefix.size());
  if (encoded.find('/') != std::string_view::npos) return std::nullopt;
  auto raw = uri_encoding::base64url_decode(encoded);
  if (!raw || uri_encoding::base64url_encode(*raw) != encoded) return std::nullopt;
  return raw;
}

// Splits a URL path after its leading "/" at every "/", keeping empty pieces.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  std::size_t i = path[0] == '/' ? 1 : 0;
  while (true) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
}

std::size_t non_empty_segment_count(std::string_view path) {
  std::size_t n = 0;
  for (auto s : split_path(path))
    if (!s.empty()) ++n;
  return n;
}

std::optional<std::string_view> first_non_empty_segment(std::string_view path) {
  std::size_t start = path.find_first_not_of('/', path.empty() || path[0] != '/' ? 0 : 1);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = path.find('/', start);
  return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// starts_with for two POSIX paths free of percent-encoding: each piece is its
// own decoding, so the non-empty pieces compare as they stand.
bool plain_posix_starts_with(std::string_view path, std::string_view prefix) {
  if (path.empty() || path[0] != '/' || prefix.empty() || prefix[0] != '/') return false;
  std::size_t i = 0, j = 0;
  auto next = [](std::string_view p, std::size_t& at) -> std::string_view {
    while (at < p.size() && p[at] == '/') ++at;
    std::size_t start = at;
    while (at < p.size() && p[at] != '/') ++at;
    return p.substr(start, at - start);
  };
  while (true) {
    std::string_view b = next(prefix, j);
    if (b.empty()) return true;
    std::string_view a = next(path, i);
    if (a != b) return false;
  }
}

// Removes the last segment together with the "/" before it, keeping the root.
void pop_segment(std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  path.resize(slash == 0 ? 1 : slash);
  if (slash == 0) path = "/";
}

std::string utf16le_bytes(std::string_view text) {
  std::string out;
  auto unit = [&](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (char32_t cp : utf8::code_points(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Appends pieces with "." skipped and ".." removing the last kept piece (never
// below `floor` kept pieces).
void apply_pieces(std::vector<std::string>& kept, std::string_view text, char separator, std::size_t floor) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find(separator, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (kept.size() > floor) kept.pop_back();
    } else {
      kept.emplace_back(piece);
    }
    i = end + 1;
  }
}

std::string encoded_path(const std::vector<std::string>& segments, bool trailing_slash) {
  std::string path;
  for (const auto& s : segments) path += "/" + uri_encoding::encode_path_segment(s);
  if (path.empty() || trailing_slash) path += "/";
  return path;
}

}  // namespace

std::string PathUriParseError::message() const {
  switch (kind_) {
    case Kind::InvalidUri: return "invalid URI: " + payload_;
    case Kind::UnsupportedScheme: return fmt::format("unsupported path URI scheme `{}`", payload_);
    case Kind::InvalidFileUriPath: return fmt::format("'{}' is invalid on '{}'", payload_, kTargetOsName);
    case Kind::CredentialsNotAllowed: return "credentials are not allowed in path URIs";
    case Kind::PortNotAllowed: return "ports are not allowed in path URIs";
    case Kind::QueryNotAllowed: return "query parameters are not allowed in path URIs";
    case Kind::FragmentNotAllowed: return "fragments are not allowed in path URIs";
    case Kind::JoinPathMustBeDescendant:
      return fmt::format("path `{}` must resolve to a relative descendant when joining a path URI", payload_);
  }
  return {};
}

common::Result<PathUri, PathUriParseError> PathUri::from_url(::url::Url url) {
  using Kind = PathUriParseError::Kind;
  if (url.scheme != "file") return PathUriParseError(Kind::UnsupportedScheme, url.scheme);
  if (!url.username.empty() || !url.password.empty()) return PathUriParseError(Kind::CredentialsNotAllowed);
  if (url.port) return PathUriParseError(Kind::PortNotAllowed);
  if (url.query) return PathUriParseError(Kind::QueryNotAllowed);
  if (url.fragment) return PathUriParseError(Kind::FragmentNotAllowed);
  std::string text = ::url::serialize(url);
  if (uri_encoding::percent_decode(url.path).find('\0') != std::string::npos && !decode_unrepresentable(text)) {
    return PathUriParseError(Kind::InvalidFileUriPath, text);
  }
  if (url.host == "localhost") url.host.reset();
  if (!url.host) {
    std::size_t start = url.path.find_first_not_of('/');
    if (start != std::string::npos) {
      std::size_t end = url.path.find('/', start);
      std::string_view first =
          std::string_view(url.path).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (is_drive_segment(first, /*lower_only=*/true)) url.path[start] = ascii_upper(url.path[start]);
    }
  }
  return PathUri(std::move(url));
}

common::Result<PathUri, PathUriParseError> PathUri::parse(std::string_view text) {
  auto parsed = ::url::parse(text);
  if (!parsed) return PathUriParseError(PathUriParseError::Kind::InvalidUri, "not an absolute URL");
  return from_url(std::move(*parsed));
}

PathUri PathUri::unrepresentable(std::string_view raw_bytes) {
  std::string text = std::string(kUnrepresentablePrefix) + uri_encoding::base64url_encode(raw_bytes);
  auto uri = parse(text);
  if (!uri) {
    // Only a fault in this file can get here: the text is fixed plus base64url.
    std::fprintf(stderr, "fallback path URI failed to parse: %s\n", uri.error().message().c_str());
    std::abort();
  }
  return std::move(uri).value();
}

PathUri PathUri::from_abs_path(const AbsolutePathBuf& path) {
  std::vector<std::string> segments;
  for (auto component : path_components(path.str())) {
    if (component != "/") segments.emplace_back(component);
  }
  ::url::Url url;
  url.scheme = "file";
  url.path = encoded_path(segments, false);
  auto uri = from_url(std::move(url));
  if (uri && !(uri->url_.host && uri->url_.host->empty()) && uri->infer_path_convention() == PathConvention::Posix) {
    return std::move(uri).value();
  }
  return unrepresentable(path.str());
}

common::Result<AbsolutePathBuf> PathUri::to_abs_path() const {
  common::Error invalid(text_);
  if (infer_path_convention() != PathConvention::Posix) return invalid;
  if (auto raw = unrepresentable_path_bytes()) {
    if (raw->empty() || (*raw)[0] != '/') return invalid;
    auto path = AbsolutePathBuf::try_from(*raw);
    if (!path || from_abs_path(*path) != *this) return invalid;
    return path;
  }
  if (url_.path.empty() || url_.path[0] != '/') return invalid;
  if (url_.host && *url_.host != "localhost") return invalid;
  std::string bytes;
  for (auto segment : split_path(url_.path)) bytes += "/" + uri_encoding::percent_decode(segment);
  if (bytes.empty()) bytes = "/";
  auto path = AbsolutePathBuf::try_from(bytes);
  if (!path) return invalid;
  return path;
}

std::optional<std::string> PathUri::unrepresentable_path_bytes() const { return decode_unrepresentable(text_); }

PathConvention PathUri::infer_path_convention() const {
  if (auto raw = unrepresentable_path_bytes()) {
    if (raw->empty()) return PathConvention::Undetermined;
    if ((*raw)[0] == '/') return PathConvention::Posix;
    if (raw->size() % 2 == 0 && raw->size() != 2) {
      auto unit = [&](std::size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>((*raw)[2 * k])) |
               (static_cast<unsigned>(static_cast<unsigned char>((*raw)[2 * k + 1])) << 8);
      };
      unsigned first = unit(0);
      unsigned second = unit(1);
      bool letter = first < 0x80 && is_ascii_letter(static_cast<char>(first));
      if ((letter && second == ':') || (first == '\\' && second == '\\')) return PathConvention::Windows;
    }
    return PathConvention::Undetermined;
  }
  if (url_.host && !url_.host->empty()) return PathConvention::Windows;
  if (url_.path.empty() || url_.path[0] != '/') return PathConvention::Posix;
  auto first = first_non_empty_segment(url_.path);
  if (first && is_drive_segment(*first, /*lower_only=*/false)) return PathConvention::Windows;
  return PathConvention::Posix;
}

std::optional<std::vector<std::string_view>> PathUri::lexical_segments(bool windows) const {
  if (url_.path.empty() || url_.path[0] != '/') return std::nullopt;
  std::vector<std::string_view> out;
  for (auto piece : split_path(url_.path)) {
    if (piece.empty()) continue;
    // An encoded separator would let one segment pass for two. Without a "%"
    // the piece is its own decoding, and splitting already removed every "/".
    if (piece.find('%') != std::string_view::npos) {
      std::string decoded = uri_encoding::percent_decode(piece);
      if (decoded.find('/') != std::string::npos) return std::nullopt;
      if (windows && decoded.find('\\') != std::string::npos) return std::nullopt;
    } else if (windows && piece.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back(piece);
  }
  return out;
}

std::optional<std::size_t> PathUri::lexical_depth() const {
  if (is_unrepresentable()) return std::nullopt;
  auto convention = infer_path_convention();
  if (convention == PathConvention::Undetermined) return std::nullopt;
  auto segments = lexical_segments(convention == PathConvention::Windows);
  if (!segments) return std::nullopt;
  return segments->size();
}

std::optional<std::string> PathUri::windows_identity_path_bytes() const {
  if (infer_path_convention() != PathConvention::Windows || is_unrepresentable()) return std::nullopt;
  if (url_.path.empty() || url_.path[0] != '/') return std::nullopt;
  for (auto piece : split_path(url_.path)) {
    std::string decoded = uri_encoding::percent_decode(piece);
    if (decoded.find('/') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  }
  return uri_encoding::percent_decode(url_.path);
}

bool operator==(const PathUri& a, const PathUri& b) {
  if (a.text_ == b.text_) return true;
  auto ia = a.windows_identity_path_bytes();
  auto ib = b.windows_identity_path_bytes();
  if (!ia || !ib) return false;
  if (a.url_.host != b.url_.host) return false;
  return equal_ignoring_ascii_case(*ia, *ib);
}

bool PathUri::starts_with(const PathUri& prefix) const {
  if (*this == prefix) return true;
  if (is_unrepresentable() || prefix.is_unrepresentable()) return false;
  if (url_.host != prefix.url_.host) return false;
  auto convention = [](PathConvention c) { return c == PathConvention::Undetermined ? PathConvention::Posix : c; };
  auto mine = convention(infer_path_convention());
  if (mine != convention(prefix.infer_path_convention())) return false;
  bool windows = mine == PathConvention::Windows;
  if (!windows && url_.path.find('%') == std::string::npos && prefix.url_.path.find('%') == std::string::npos) {
    return plain_posix_starts_with(url_.path, prefix.url_.path);
  }
  auto a = lexical_segments(windows);
  auto b = prefix.lexical_segments(windows);
  if (!a || !b || a->size() < b->size()) return false;
  for (std::size_t i = 0; i < b->size(); ++i) {
    std::string_view x = (*a)[i];
    std::string_view y = (*b)[i];
    if (!windows) {
      if (x == y) continue;
      if (x.find('%') == std::string_view::npos && y.find('%') == std::string_view::npos) return false;
      if (uri_encoding::percent_decode(x) != uri_encoding::percent_decode(y)) return false;
      continue;
    }
    if (equal_ignoring_ascii_case(x, y)) continue;
    std::string dx = uri_encoding::percent_decode(x);
    std::string dy = uri_encoding::percent_decode(y);
    std::string_view cx = utf8::valid(dx) ? std::string_view(dx) : x;
    std::string_view cy = utf8::valid(dy) ? std::string_view(dy) : y;
    if (!equal_ignoring_ascii_case(cx, cy)) return false;
  }
  return true;
}

std::optional<PathUri> PathUri::parent() const {
  if (is_unrepresentable()) return std::nullopt;
  auto convention = infer_path_convention();
  if (convention == PathConvention::Undetermined) return std::nullopt;
  if (url_.path.empty() || url_.path[0] != '/') return std::nullopt;
  std::size_t count = non_empty_segment_count(url_.path);
  if (count == 0 || (convention == PathConvention::Windows && count == 1)) return std::nullopt;
  ::url::Url copy = url_;
  if (copy.path.size() > 1 && copy.path.back() == '/') copy.path.pop_back();
  pop_segment(copy.path);
  return PathUri(std::move(copy));
}

common::Result<PathUri, PathUriParseError> PathUri::join(std::string_view s) const {
  using Kind = PathUriParseError::Kind;
  if (s.find('\0') != std::string_view::npos) return PathUriParseError(Kind::InvalidFileUriPath, std::string(s));
  if (s.empty()) return *this;
  auto convention = infer_path_convention();
  if (convention == PathConvention::Undetermined) return PathUriParseError(Kind::InvalidFileUriPath, text_);
  bool windows = convention == PathConvention::Windows;

  // Absolute forms.
  std::optional<common::Result<PathUri, PathUriParseError>> absolute;
  std::string fallback_bytes;
  if (!windows && s[0] == '/') {
    std::vector<std::string> kept;
    apply_pieces(kept, s.substr(1), '/', 0);
    ::url::Url u;
    u.scheme = "file";
    u.path = encoded_path(kept, s.back() == '/');
    absolute = from_url(std::move(u));
    fallback_bytes = std::string(s);
  } else if (windows) {
    std::string text(s);
    if (auto rewritten = normalize_windows_device_path(text)) text = *rewritten;
    fallback_bytes = utf16le_bytes(text);
    bool device = text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) &&
                  (text[2] == '?' || text[2] == '.') && is_separator(text[3]);
    bool drive = text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
    bool unc = false;
    std::string server, share;
    std::string_view rest;
    if (!device && !drive && text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
      std::string_view t = std::string_view(text).substr(2);
      std::size_t sep = t.find_first_of("/\\");
      if (sep != std::string_view::npos && sep > 0) {
        server = std::string(t.substr(0, sep));
        std::string_view after = t.substr(sep + 1);
        std::size_t sep2 = after.find_first_of("/\\");
        share = std::string(after.substr(0, sep2));
        rest = sep2 == std::string_view::npos ? std::string_view() : after.substr(sep2);
        unc = !share.empty();
      }
    }
    if (device) return unrepresentable(fallback_bytes);
    if (drive || unc) {
      std::string normalized_rest(drive ? std::string_view(text).substr(2) : rest);
      for (auto& c : normalized_rest)
        if (c == '\\') c = '/';
      std::vector<std::string> kept;
      if (drive)
        kept.push_back(std::string(1, ascii_upper(text[0])) + ":");
      else
        kept.push_back(share);
      apply_pieces(kept, normalized_rest, '/', 1);
      ::url::Url u;
      u.scheme = "file";
      if (unc) {
        std::string host;
        for (char c : server) host += ascii_lower(c);
        u.host = host;
      }
      bool trailing = !normalized_rest.empty() && normalized_rest.back() == '/';
      // The drive letter's ":" stays literal in the path.
      u.path = drive ? "/" + kept[0] : "/" + uri_encoding::encode_path_segment(kept[0]);
      for (std::size_t i = 1; i < kept.size(); ++i) u.path += "/" + uri_encoding::encode_path_segment(kept[i]);
      if (trailing || (drive && kept.size() == 1)) u.path += "/";
      absolute = from_url(std::move(u));
    } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
      // Drive-relative ("C:x"): only onto a base on the same drive.
      auto first = first_non_empty_segment(url_.path);
      if (!first || !is_drive_segment(*first, false) || ascii_lower((*first)[0]) != ascii_lower(text[0])) {
        return PathUriParseError(Kind::InvalidFileUriPath, std::string(s));
      }
      s = s.substr(2);
    }
  }
  if (absolute) {
    if (*absolute && !((*absolute)->url_.host && (*absolute)->url_.host->empty()) &&
        (*absolute)->infer_path_convention() == convention) {
      return std::move(*absolute);
    }
    return unrepresentable(fallback_bytes);
  }

  // Relative.
  if (is_unrepresentable()) return PathUriParseError(Kind::InvalidFileUriPath, text_);
  ::url::Url copy = url_;
  std::size_t n = non_empty_segment_count(copy.path);
  std::size_t floor = windows ? 1 : 0;
  std::string rel(s);
  if (windows && !rel.empty() && is_separator(rel[0]) && (rel.size() == 1 || !is_separator(rel[1]))) {
    while (n > floor) {
      if (copy.path.size() > 1 && copy.path.back() == '/') copy.path.pop_back();
      pop_segment(copy.path);
      --n;
    }
  }
  if (copy.path.size() > 1 && copy.path.back() == '/') copy.path.pop_back();
  if (copy.path == "/") copy.path.clear();
  if (windows) {
    for (auto& c : rel)
      if (c == '\\') c = '/';
  }
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t end = rel.find('/', i);
    if (end == std::string::npos) end = rel.size();
    std::string_view piece = std::string_view(rel).substr(i, end - i);
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (n > floor) {
        pop_segment(copy.path);
        if (copy.path == "/") copy.path.clear();
        --n;
      }
    } else {
      copy.path += "/" + uri_encoding::encode_path_segment(piece);
      ++n;
    }
    i = end + 1;
  }
  if (copy.path.empty()) copy.path = "/";
  return from_url(std::move(copy));
}

common::Result<PathUri, PathUriParseError> PathUri::join_descendant(std::string_view s) const {
  using Kind = PathUriParseError::Kind;
  auto joined = join(s);
  if (!joined) return joined;
  auto refuse = [&] { return PathUriParseError(Kind::JoinPathMustBeDescendant, std::string(s)); };
  if (!s.empty() && s[0] == '/') return refuse();
  if (infer_path_convention() == PathConvention::Windows) {
    if (!s.empty() && s[0] == '\\') return refuse();
    std::size_t i = 0;
    while (i <= s.size()) {
      std::size_t end = s.find_first_of("/\\", i);
      if (end == std::string_view::npos) end = s.size();
      if (s.substr(i, end - i).find(':') != std::string_view::npos) return refuse();
      i = end + 1;
    }
  }
  if (!joined->starts_with(*this)) return refuse();
  return joined;
}

}  // namespace quillet
