#include "quillet-protocol/src/writable_roots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "common/log/log.hpp"
#include "common/text/utf8.hpp"

namespace quillet {
namespace {

constexpr std::string_view kLogTarget = "quillet_protocol";

void diagnose(std::string message) { logging::log(logging::Level::Error, kLogTarget, std::move(message)); }

std::optional<struct stat> stat_following(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The directory a worktree or submodule ".git" file points to, when it exists.
std::optional<AbsolutePathBuf> gitdir_target(const AbsolutePathBuf& git_file) {
  std::ifstream in(git_file.str(), std::ios::binary);
  if (!in) {
    diagnose(fmt::format("Failed to read {} for gitdir pointer: {}", git_file.str(), os_error_text(errno)));
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    diagnose(fmt::format("Failed to read {} for gitdir pointer: {}", git_file.str(), os_error_text(errno)));
    return std::nullopt;
  }
  if (!utf8::valid(text)) {
    diagnose(
        fmt::format("Failed to read {} for gitdir pointer: {}", git_file.str(), "stream did not contain valid UTF-8"));
    return std::nullopt;
  }
  std::string_view content = trim(text);
  auto colon = content.find(':');
  if (colon == std::string_view::npos || trim(content.substr(0, colon)) != "gitdir") {
    diagnose(
        fmt::format("Expected {} to contain a gitdir pointer, but it did not match `gitdir: <path>`.", git_file.str()));
    return std::nullopt;
  }
  std::string_view pointer = trim(content.substr(colon + 1));
  if (pointer.empty()) {
    diagnose(fmt::format("Expected {} to contain a gitdir pointer, but it was empty.", git_file.str()));
    return std::nullopt;
  }
  auto directory = git_file.parent();
  if (!directory) {
    diagnose(fmt::format("Unable to resolve parent directory for {}.", git_file.str()));
    return std::nullopt;
  }
  AbsolutePathBuf target = AbsolutePathBuf::resolve_path_against_base(pointer, *directory);
  if (!stat_following(target.str())) {
    diagnose(fmt::format("Resolved gitdir path {} does not exist.", target.str()));
    return std::nullopt;
  }
  return target;
}

}  // namespace

AbsolutePathBuf normalize_writable_root(const AbsolutePathBuf& path) {
  auto components = path_components(path.str());
  if (components.size() < 2) return path;
  auto top = AbsolutePathBuf::from_absolute("/" + std::string(components[1]));
  struct stat st {};
  if (!top || ::lstat(top->str().c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(top->str().c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string canonical(resolved);
  std::free(resolved);
  auto rest = path.strip_prefix(*top);
  if (!rest) return path;
  auto joined = AbsolutePathBuf::try_from(absolutize_from(*rest, canonical));
  if (!joined) return path;
  return std::move(joined).value();
}

std::vector<RootAccessEntry> writable_roots_with_protected_subpaths(const FileSystemSandboxPolicy& policy,
                                                                    std::string_view cwd) {
  if (policy.has_full_disk_write_access()) return {};

  auto resolved = resolved_entries_with_cwd(policy.entries, cwd);
  // One answer per path for the whole call: the same paths are asked about
  // once per root, and each answer walks every entry.
  std::map<std::string, bool> answers;
  auto writable = [&](const AbsolutePathBuf& p) {
    auto [it, inserted] = answers.try_emplace(p.str(), false);
    if (inserted) it->second = policy.can_write_path_with_cwd(p.str(), cwd);
    return it->second;
  };

  std::vector<AbsolutePathBuf> writable_paths;
  for (const auto& [path, access] : resolved) {
    if (access == FileSystemAccess::Write && writable(path)) writable_paths.push_back(path);
  }
  std::vector<AbsolutePathBuf> normalized;
  for (const auto& path : writable_paths) normalized.push_back(normalize_writable_root(path));
  auto roots = dedup_paths(normalized, false);

  std::optional<AbsolutePathBuf> cwd_root;
  if (auto absolute = AbsolutePathBuf::try_from(cwd)) cwd_root = normalize_writable_root(*absolute);

  std::vector<RootAccessEntry> out;
  for (const auto& root : roots) {
    bool is_top = !root.parent();
    std::vector<AbsolutePathBuf> aliases;
    for (std::size_t i = 0; i < writable_paths.size(); ++i) {
      if (normalized[i] == root) aliases.push_back(writable_paths[i]);
    }

    RootAccessEntry entry{root, {}, {}};
    for (auto name : PROTECTED_METADATA_NAMES) {
      bool any_writable = writable(root.join(name));
      for (const auto& alias : aliases) any_writable = any_writable || writable(alias.join(name));
      if (!any_writable) entry.protected_names.emplace_back(name);
    }

    std::vector<AbsolutePathBuf> protected_paths;
    AbsolutePathBuf git = root.join(".git");
    if (auto st = stat_following(git.str()); st && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
      if (S_ISREG(st->st_mode)) {
        if (auto target = gitdir_target(git)) protected_paths.push_back(std::move(*target));
      }
      protected_paths.push_back(git);
    }
    AbsolutePathBuf agents = root.join(".agents");
    if (auto st = stat_following(agents.str()); st && S_ISDIR(st->st_mode)) protected_paths.push_back(agents);
    AbsolutePathBuf quillet_dir = root.join(".quillet");
    bool root_is_cwd_root = cwd_root && *cwd_root == root;
    if (auto st = stat_following(quillet_dir.str()); root_is_cwd_root || (st && S_ISDIR(st->st_mode))) {
      protected_paths.push_back(quillet_dir);
    }
    protected_paths = dedup_paths(protected_paths, false);

    // An explicit entry for exactly a protected place decides it instead.
    std::vector<AbsolutePathBuf> subpaths;
    for (auto& path : protected_paths) {
      bool named = std::any_of(resolved.begin(), resolved.end(), [&](const auto& r) { return r.first == path; });
      if (!named) subpaths.push_back(std::move(path));
    }

    for (const auto& [path, access] : resolved) {
      if (access == FileSystemAccess::Write || writable(path)) continue;
      bool added = false;
      if (!is_top && path != root) {
        if (path.starts_with(root)) {
          subpaths.push_back(path);
          added = true;
        } else {
          for (const auto& alias : aliases) {
            auto rest = path.strip_prefix(alias);
            if (rest && !rest->empty()) {
              subpaths.push_back(root.join(*rest));
              added = true;
              break;
            }
          }
        }
      }
      if (!added) {
        AbsolutePathBuf normal = normalize_writable_root(path);
        if (normal != root && normal.starts_with(root)) subpaths.push_back(std::move(normal));
      }
    }
    entry.read_only_subpaths = dedup_paths(subpaths, false);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillet
