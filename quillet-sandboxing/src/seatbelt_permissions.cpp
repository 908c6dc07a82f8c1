#include "quillet-sandboxing/src/seatbelt_permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/file/unique_fd.hpp"
#include "common/text/utf8.hpp"

namespace quillet::seatbelt {
namespace {

std::string protected_name_regex(const AbsolutePathBuf& root, std::string_view name) {
  std::string r = utf8::decode_lossy(root.str());
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string er = escape_regex(r);
  std::string en = escape_regex(name);
  std::string expression = er == "/" ? fmt::format("^/{}(/.*)?$", en) : fmt::format("^{}/{}(/.*)?$", er, en);
  return quote_escaped(expression);
}

bool is_regex_meta(char32_t c) {
  switch (c) {
    case '#':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
    case '~': return true;
    default: return false;
  }
}

void append_escaped(std::string& out, char32_t c) {
  if (is_regex_meta(c)) out += '\\';
  utf8::append(out, c);
}

}  // namespace

std::string quote_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_regex_meta(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

std::optional<AbsolutePathBuf> normalize_path_for_seatbelt(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto absolute = AbsolutePathBuf::try_from(path);
  if (!absolute) return std::nullopt;
  if (absolute->str().find('\0') == std::string::npos) {
    if (char* resolved = ::realpath(absolute->str().c_str(), nullptr)) {
      auto real = AbsolutePathBuf::from_absolute(resolved);
      std::free(resolved);
      if (real) return real;
    }
  }
  return std::move(absolute).value();
}

common::Result<AbsolutePathBuf> normalize_top_level_alias(const AbsolutePathBuf& path) {
  std::optional<AbsolutePathBuf> top = path;
  while (top && top->parent() && top->parent()->parent()) top = top->parent();
  if (!top || !top->parent()) return path;  // "/" itself

  struct stat st {};
  if (::lstat(top->str().c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(top->str().c_str(), nullptr);
  if (resolved == nullptr) {
    return common::Error(
        fmt::format("failed to normalize top-level alias {} for Seatbelt: {}", top->str(), os_error_text(errno)));
  }
  std::string target(resolved);
  std::free(resolved);
  auto rest = path.strip_prefix(*top);
  if (!rest) {
    return common::Error(
        fmt::format("failed to preserve path {} after normalizing {}: {}", path.str(), top->str(), "prefix not found"));
  }
  auto joined = AbsolutePathBuf::try_from(absolutize_from(*rest, target));
  if (!joined) {
    return common::Error(
        fmt::format("failed to normalize top-level alias for path {}: {}", path.str(), joined.error().message()));
  }
  return joined;
}

common::Result<HeldPlace> held_place(const AbsolutePathBuf& spelled, const PlaceKind& kind, FinalLink final_link) {
  auto aliased = normalize_top_level_alias(spelled);
  if (!aliased) return std::move(aliased).error();
  HeldPlace held{std::move(aliased).value(), std::nullopt, 0};
  const std::string& path = held.path.str();
  if (path.find('\0') != std::string::npos) {
    held.absent_because = EINVAL;
    return held;
  }
  // The top folder is opened as it is (a system alias there was resolved
  // above); every name below it without following a link, each from its
  // folder's descriptor, so that what is looked at is what was opened.
  std::vector<std::string_view> names = path_components(path);
  file::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  for (std::size_t i = 1; at && i < names.size(); ++i) {
    walked += "/";
    walked += names[i];
    const int flags = O_PATH | O_CLOEXEC | (i == 1 ? 0 : O_NOFOLLOW);
    file::UniqueFd next(::openat(at.get(), std::string(names[i]).c_str(), flags));
    if (!next) {
      held.absent_because = errno;
      return held;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) {
      held.absent_because = errno;
      return held;
    }
    if (S_ISLNK(st.st_mode)) {
      if (i + 1 == names.size() && final_link == FinalLink::Kept) {
        held.type = st.st_mode & S_IFMT;
        return held;
      }
      return common::Error(fmt::format("{} {} contains symlink component {}; symlinked {} are not supported",
                                       kind.singular, spelled.str(), walked, kind.plural));
    }
    at = std::move(next);
  }
  if (!at) {
    held.absent_because = errno;
    return held;
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) {
    held.absent_because = errno;
    return held;
  }
  held.type = st.st_mode & S_IFMT;
  return held;
}

common::Result<RootAccessPolicy> build_root_access_policy(AccessKind access, std::vector<RootAccessEntry> entries) {
  const bool write = access == AccessKind::Write;
  const std::string_view operation = write ? "file-write*" : "file-read*";
  const std::string_view prefix = write ? "WRITABLE_ROOT" : "READABLE_ROOT";
  std::vector<std::string> expressions;
  std::vector<std::string> unlink_denials;
  RootAccessPolicy policy;

  for (std::size_t n = 0; n < entries.size(); ++n) {
    const RootAccessEntry& entry = entries[n];
    auto held = held_place(entry.root, write ? kWritableRoot : kReadableRoot);
    if (!held) return std::move(held).error();
    AbsolutePathBuf p = held->path;
    // A readable root is granted as a tree whatever it is (a file's tree is
    // the file).
    bool is_dir = true;
    if (write) {
      if (held->type) {
        is_dir = *held->type == S_IFDIR;
      } else if (held->absent_because != ENOENT) {
        return common::Error(fmt::format("failed to inspect Seatbelt writable root {}: {}", p.str(),
                                         os_error_text(held->absent_because)));
      }
    }

    std::string name = fmt::format("{}_{}", prefix, n);
    policy.params.push_back({name, p.str()});
    if (write) {
      unlink_denials.push_back(
          fmt::format("(deny file-write-unlink (require-all (literal (param \"{}\")) (vnode-type DIRECTORY)))", name));
    }
    std::string base = fmt::format("({} (param \"{}\"))", is_dir ? "subpath" : "literal", name);
    if (entry.read_only_subpaths.empty() && entry.protected_names.empty()) {
      expressions.push_back(std::move(base));
      continue;
    }
    std::vector<std::string> parts{std::move(base)};
    for (std::size_t m = 0; m < entry.read_only_subpaths.size(); ++m) {
      const AbsolutePathBuf& s = entry.read_only_subpaths[m];
      std::string excluded = fmt::format("{}_EXCLUDED_{}", name, m);
      std::vector<SeatbeltParam> pairs;
      // A denied path under a readable root is the user's spelling, held
      // whole. A read-only subpath of a writable root is held on its way;
      // it may be a link itself (a `.git` of the user's), kept read-only as
      // the link and where it leads.
      auto q = held_place(s, write ? kReadOnlyPath : kDeniedPath, write ? FinalLink::Kept : FinalLink::Refused);
      if (!q) return std::move(q).error();
      pairs.push_back({excluded, q->path.str()});
      if (write && q->type == S_IFLNK) {
        if (auto c = normalize_path_for_seatbelt(q->path.str()); c && *c != q->path) {
          pairs.push_back({excluded + "_RESOLVED", c->str()});
        }
      }
      for (auto& pair : pairs) {
        parts.push_back(fmt::format("(require-not (literal (param \"{}\")))", pair.name));
        parts.push_back(fmt::format("(require-not (subpath (param \"{}\")))", pair.name));
        policy.params.push_back(std::move(pair));
      }
    }
    for (const auto& protected_name : entry.protected_names) {
      parts.push_back(fmt::format("(require-not (regex #\"{}\"))", protected_name_regex(p, protected_name)));
    }
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
    expressions.push_back("(require-all " + joined + " )");
  }

  if (expressions.empty()) return RootAccessPolicy{};
  std::string all;
  for (const auto& e : expressions) all += (all.empty() ? "" : " ") + e;
  policy.text = fmt::format("(allow {}\n{}\n)", operation, all);
  for (const auto& denial : unlink_denials) policy.text += "\n" + denial;
  return policy;
}

std::optional<std::string> glob_to_seatbelt_regex(std::string_view pattern, bool match_descendants) {
  if (pattern.empty()) return std::nullopt;
  std::vector<char32_t> chars = utf8::code_points(pattern);
  std::string out = "^";
  bool wildcard = false;
  int depth = 0;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> std::optional<char32_t> {
    if (k < chars.size()) return chars[k];
    return std::nullopt;
  };
  while (i < chars.size()) {
    char32_t c = chars[i++];
    switch (c) {
      case '*':
        if (at(i) == U'*') {
          ++i;
          if (at(i) == U'/') {
            ++i;
            out += "(.*/)?";
          } else {
            out += ".*";
          }
        } else {
          out += "[^/]*";
        }
        wildcard = true;
        break;
      case '?':
        out += "[^/]";
        wildcard = true;
        break;
      case '[': {
        wildcard = true;
        auto close = std::find(chars.begin() + static_cast<std::ptrdiff_t>(i), chars.end(), U']');
        if (close == chars.end()) {
          out += "\\[";
          break;
        }
        std::size_t end = static_cast<std::size_t>(close - chars.begin());
        out += "[";
        for (std::size_t k = i; k < end; ++k) {
          char32_t cc = chars[k];
          if (k == i && cc == '!') {
            out += "^";
          } else if (k == i && cc == '^') {
            out += "\\^";
          } else if (k != i && cc == '\\') {
            out += "\\\\";
          } else {
            utf8::append(out, cc);
          }
        }
        out += "]";
        i = end + 1;
        break;
      }
      case ']':
        out += "\\]";
        wildcard = true;
        break;
      case '{':
        out += "(";
        ++depth;
        wildcard = true;
        break;
      case ',':
        if (depth >= 1) {
          out += "|";
        } else {
          append_escaped(out, c);
        }
        break;
      case '}':
        if (depth >= 1) {
          out += ")";
          --depth;
        } else {
          append_escaped(out, c);
        }
        break;
      case '\\':
        if (auto next = at(i)) {
          ++i;
          append_escaped(out, *next);
        } else {
          out += "\\\\";
        }
        break;
      default: append_escaped(out, c);
    }
  }
  for (; depth > 0; --depth) out += ")";
  if (!wildcard && match_descendants) out += "(/.*)?";
  out += "$";
  return out;
}

std::vector<std::pair<AbsolutePathBuf, std::size_t>> unix_socket_path_params(const UnixSocketPolicy& policy) {
  const auto* paths = std::get_if<std::vector<AbsolutePathBuf>>(&policy);
  if (!paths) return {};
  std::vector<std::pair<std::string, AbsolutePathBuf>> keyed;
  for (const auto& path : *paths) {
    std::string key = utf8::decode_lossy(path.str());
    bool seen = std::any_of(keyed.begin(), keyed.end(), [&](const auto& k) { return k.first == key; });
    if (!seen) keyed.emplace_back(std::move(key), path);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<AbsolutePathBuf, std::size_t>> out;
  for (std::size_t n = 0; n < keyed.size(); ++n) out.emplace_back(keyed[n].second, n);
  return out;
}

std::string build_unix_socket_policy(const UnixSocketPolicy& policy) {
  const auto* paths = std::get_if<std::vector<AbsolutePathBuf>>(&policy);
  if (paths && paths->empty()) return {};
  std::string text = "(allow system-socket (socket-domain AF_UNIX))\n";
  if (!paths) {
    text += "(allow network-bind (local unix-socket))\n";
    text += "(allow network-outbound (remote unix-socket))\n";
    return text;
  }
  for (const auto& [path, n] : unix_socket_path_params(policy)) {
    text += fmt::format("(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_{}\"))))\n", n);
    text += fmt::format("(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_{}\"))))\n", n);
  }
  return text;
}

}  // namespace quillet::seatbelt
