#include "quillet-utils-absolute-path/absolute_path.hpp"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text/utf8.hpp"

namespace quillet {
namespace {

bool is_separator_run_end(std::string_view path, std::size_t i) { return i >= path.size() || path[i] == '/'; }

// Appends a normal component with the separator rule of the normalisation.
void push_component(std::string& buffer, std::string_view component) {
  if (!buffer.empty() && buffer.back() != '/') buffer += '/';
  buffer += component;
}

// Removes the last component, keeping a leading root.
void pop_component(std::string& buffer) {
  if (buffer.empty() || buffer == "/") return;
  auto slash = buffer.rfind('/');
  if (slash == std::string::npos) {
    buffer.clear();
  } else if (slash == 0) {
    buffer.resize(1);
  } else {
    buffer.resize(slash);
  }
}

common::Result<std::string> current_directory() {
  std::string buffer(PATH_MAX, '\0');
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return buffer;
    }
    if (errno != ERANGE) return common::Error(os_error_text(errno));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> user_database_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') { return std::nullopt; }
    return std::string(found->pw_dir);
  }
}

// lstat that reports only success and the mode.
std::optional<mode_t> lstat_mode(const std::string& path) {
  // The kernel would read a path with a NUL byte as its prefix.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::size_t normal_component_count(std::string_view path) {
  std::size_t n = 0;
  for (auto c : path_components(path)) {
    if (c != "/" && c != "." && c != "..") ++n;
  }
  return n;
}

}  // namespace

std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (!is_separator_run_end(path, i)) ++i;
    out.push_back(path.substr(start, i - start));
  }
  return out;
}

std::string lexically_normalize(std::string_view path) {
  std::string buffer;
  for (auto component : path_components(path)) {
    if (component == "/") {
      buffer = "/";
    } else if (component == ".") {
      continue;
    } else if (component == "..") {
      pop_component(buffer);
    } else {
      push_component(buffer, component);
    }
  }
  if (buffer.empty()) buffer = ".";
  return buffer;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view path, std::string_view prefix) {
  auto p = path_components(path);
  auto q = path_components(prefix);
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

std::optional<std::string> lexical_parent(std::string_view path) {
  auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  if (components.size() == 1) {
    // "/" has no parent; a single relative component has the empty parent.
    if (components[0] == "/") return std::nullopt;
    return std::string();
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (components[i] == "/") {
      out = "/";
    } else {
      push_component(out, components[i]);
    }
  }
  return out;
}

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return user_database_home();
}

std::string expand_home_directory(std::string_view path, const std::optional<std::string>& home) {
  if (path.empty() || path[0] != '~' || !utf8::valid(path)) return std::string(path);
  if (!home) return std::string(path);
  if (path.size() == 1) return *home;
  if (path[1] != '/') return std::string(path);  // ~user: only our own home is expanded
  std::string_view rest = path.substr(2);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = *home;
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

common::Result<std::string> absolutize(std::string_view path) {
  if (!path.empty() && path[0] == '/') return lexically_normalize(path);
  auto cwd = current_directory();
  if (!cwd) return std::move(cwd).error();
  return absolutize_from(path, *cwd);
}

std::string absolutize_from(std::string_view path, std::string_view base) {
  if (!path.empty() && path[0] == '/') return lexically_normalize(path);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += path;
  return lexically_normalize(joined);
}

std::optional<std::string> normalize_windows_device_path(std::string_view text) {
  static constexpr std::string_view kUncQuestion = "\\\\?\\UNC\\";
  static constexpr std::string_view kUncDot = "\\\\.\\UNC\\";
  if (text.size() >= 8 && (text.substr(0, 8) == kUncQuestion || text.substr(0, 8) == kUncDot)) {
    return "\\\\" + std::string(text.substr(8));
  }
  if (text.size() >= 7 && (text.substr(0, 4) == "\\\\?\\" || text.substr(0, 4) == "\\\\.\\")) {
    unsigned char letter = static_cast<unsigned char>(text[4]);
    bool is_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
    if (is_letter && text[5] == ':' && (text[6] == '/' || text[6] == '\\')) return std::string(text.substr(4));
  }
  return std::nullopt;
}

std::string AbsolutePathBuf::maybe_expand_home_directory(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  return expand_home_directory(path, home_directory());
}

common::Result<AbsolutePathBuf> AbsolutePathBuf::try_from(std::string_view path) {
  auto absolute = absolutize(maybe_expand_home_directory(path));
  if (!absolute) return std::move(absolute).error();
  return AbsolutePathBuf(std::move(absolute).value());
}

AbsolutePathBuf AbsolutePathBuf::resolve_path_against_base(std::string_view path, const AbsolutePathBuf& base) {
  return AbsolutePathBuf(absolutize_from(maybe_expand_home_directory(path), base.path_));
}

std::optional<AbsolutePathBuf> AbsolutePathBuf::from_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  return AbsolutePathBuf(lexically_normalize(path));
}

AbsolutePathBuf AbsolutePathBuf::join(std::string_view name) const { return resolve_path_against_base(name, *this); }

std::optional<AbsolutePathBuf> AbsolutePathBuf::parent() const {
  auto parent = lexical_parent(path_);
  if (!parent) return std::nullopt;
  return AbsolutePathBuf(std::move(*parent));
}

std::optional<std::string> AbsolutePathBuf::strip_prefix(const AbsolutePathBuf& prefix) const {
  if (!starts_with(prefix)) return std::nullopt;
  if (prefix.path_ == "/") return path_.substr(1);
  if (path_.size() == prefix.path_.size()) return std::string();
  return path_.substr(prefix.path_.size() + 1);
}

common::Result<AbsolutePathBuf> canonicalize_preserving_symlinks(std::string_view path) {
  auto logical = AbsolutePathBuf::try_from(path);
  if (!logical) return logical;

  // A link directly below the root (/tmp, /var on macOS) is a system alias and
  // is resolved; a link anywhere deeper is the user's and keeps its name.
  bool nested_link = false;
  for (std::optional<AbsolutePathBuf> at = *logical; at; at = at->parent()) {
    auto mode = lstat_mode(at->str());
    if (!mode) continue;
    if (S_ISLNK(*mode) && normal_component_count(at->str()) >= 2) {
      nested_link = true;
      break;
    }
  }

  auto real = real_path(std::string(path));
  if (!real) return logical;
  auto resolved = AbsolutePathBuf::from_absolute(*real);
  if (!resolved) return logical;
  if (nested_link && !paths_equal(resolved->str(), logical->str())) return logical;
  // The real path may only differ from the logical one by the top-level
  // alias. A link put deeper between the look above and realpath (another
  // process exchanging a folder on the way with a link) would otherwise
  // hand the caller the place it leads to as the canonical form.
  const auto components = path_components(logical->str());
  if (components.size() >= 2) {
    std::string top = "/" + std::string(components[1]);
    auto real_top = real_path(top);
    if (!real_top) return logical;
    std::string rest = logical->str().substr(top.size());
    if (!paths_equal(resolved->str(), (*real_top == "/" ? "" : *real_top) + rest)) return logical;
  }
  return *resolved;
}

}  // namespace quillet
