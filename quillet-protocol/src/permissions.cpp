#include "quillet-protocol/src/permissions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "common/text/utf8.hpp"

namespace quillet {
namespace {

using Kind = SpecialPolicyPath::Kind;

// Conditions no input reaches; stopping beats answering from a broken state.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::optional<AbsolutePathBuf> absolute_cwd(std::string_view cwd) {
  auto absolute = AbsolutePathBuf::try_from(cwd);
  if (!absolute) return std::nullopt;
  return std::move(absolute).value();
}

AbsolutePathBuf cwd_root(const AbsolutePathBuf& cwd) {
  AbsolutePathBuf top = cwd;
  while (auto parent = top.parent()) top = std::move(*parent);
  auto root = AbsolutePathBuf::try_from(top.str());
  if (!root) fatal("cwd root must be an absolute path: " + root.error().message());
  return std::move(root).value();
}

std::optional<AbsolutePathBuf> resolve_query_path(std::string_view path, const std::optional<AbsolutePathBuf>& cwd) {
  if (!path.empty() && path[0] == '/') {
    auto absolute = AbsolutePathBuf::try_from(path);
    if (!absolute) return std::nullopt;
    return std::move(absolute).value();
  }
  if (!cwd) return std::nullopt;
  auto base = AbsolutePathBuf::try_from(cwd->str());
  if (!base) return std::nullopt;
  return AbsolutePathBuf::resolve_path_against_base(path, *base);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_without_following(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<AbsolutePathBuf> resolve_special_path(const SpecialPolicyPath& special,
                                                    const std::optional<AbsolutePathBuf>& cwd) {
  switch (special.kind) {
    case Kind::FilesystemRoot:
      if (!cwd) return std::nullopt;
      return cwd_root(*cwd);
    case Kind::PlatformMinimum: return std::nullopt;
    case Kind::ProjectRoots:
      if (!cwd) return std::nullopt;
      if (!special.subpath) return *cwd;
      return AbsolutePathBuf::resolve_path_against_base(*special.subpath, *cwd);
    case Kind::EnvTmpdir: {
      const char* tmpdir = std::getenv("TMPDIR");
      if (tmpdir == nullptr || tmpdir[0] == '\0') return std::nullopt;
      auto absolute = AbsolutePathBuf::try_from(tmpdir);
      if (!absolute) return std::nullopt;
      return std::move(absolute).value();
    }
    case Kind::SystemTmp: {
      if (!is_directory("/tmp")) return std::nullopt;
      auto tmp = AbsolutePathBuf::try_from("/tmp");
      if (!tmp) fatal("/tmp is absolute");
      return std::move(tmp).value();
    }
  }
  return std::nullopt;
}

std::vector<PathUri> resolve_special_uris(const SpecialPolicyPath& special, const UriResolutionContext& context) {
  std::vector<PathUri> out;
  switch (special.kind) {
    case Kind::FilesystemRoot: {
      if (!context.cwd.lexical_depth()) break;
      PathUri top = context.cwd;
      while (auto parent = top.parent()) top = std::move(*parent);
      out.push_back(std::move(top));
      break;
    }
    case Kind::PlatformMinimum: break;
    case Kind::ProjectRoots:
      for (const auto& root : context.project_roots) {
        if (!special.subpath) {
          out.push_back(root);
        } else if (auto joined = root.join(*special.subpath)) {
          out.push_back(std::move(joined).value());
        }
      }
      break;
    case Kind::EnvTmpdir: out = context.tmpdir; break;
    case Kind::SystemTmp:
      if (context.cwd.infer_path_convention() == PathConvention::Posix) {
        if (auto joined = context.cwd.join("/tmp")) out.push_back(std::move(joined).value());
      }
      break;
  }
  return out;
}

struct PreparedQuery {
  PathUri path;
  UriResolutionContext context;
};

// The shared preparation of the path queries: nothing when the cwd or the
// path cannot be made absolute.
std::optional<PreparedQuery> prepare_query(std::string_view path, std::string_view cwd) {
  auto absolute = absolute_cwd(cwd);
  if (!absolute) return std::nullopt;
  auto resolved = resolve_query_path(path, absolute);
  if (!resolved) return std::nullopt;
  PathUri cwd_uri = PathUri::from_abs_path(*absolute);
  return PreparedQuery{PathUri::from_abs_path(*resolved), UriResolutionContext{cwd_uri, {cwd_uri}, tmpdir_path_uris()}};
}

// The URI-level resolution without copying the concrete entries' URIs: the
// queries run it once per call over every entry, and copies dominated.
struct ResolvedUris {
  std::deque<PathUri> owned;  // URIs made from symbolic entries
  std::vector<std::pair<const PathUri*, FileSystemAccess>> items;
};

ResolvedUris resolve_uri_views(const std::vector<FileSystemPolicyEntry>& entries, const UriResolutionContext& context) {
  auto convention = context.cwd.infer_path_convention();
  ResolvedUris out;
  for (const auto& entry : entries) {
    if (const auto* uri = std::get_if<PathUri>(&entry.path)) {
      if (uri->infer_path_convention() == convention) out.items.emplace_back(uri, entry.access);
    } else if (const auto* special = std::get_if<SpecialPolicyPath>(&entry.path)) {
      for (auto& resolved : resolve_special_uris(*special, context)) {
        if (resolved.infer_path_convention() != convention) continue;
        out.owned.push_back(std::move(resolved));
        out.items.emplace_back(&out.owned.back(), entry.access);
      }
    }
  }
  return out;
}

// `uris` is what resolve_entries_to_uris gives for the policy and context.
FileSystemAccess decide_access(const FileSystemSandboxPolicy& policy, const PathUri& path,
                               const UriResolutionContext& context, const ResolvedUris& uris) {
  if (policy.is_unrestricted()) return FileSystemAccess::Write;
  auto convention = context.cwd.infer_path_convention();
  if (convention == PathConvention::Undetermined || path.infer_path_convention() != convention ||
      !path.lexical_depth() || !context.cwd.lexical_depth()) {
    return FileSystemAccess::Deny;
  }
  struct Candidate {
    PathUri uri;
    FileSystemAccess access;
    std::size_t depth;
  };
  std::optional<Candidate> best;
  for (const auto& [uri_ptr, access] : uris.items) {
    const PathUri& uri = *uri_ptr;
    auto depth = uri.lexical_depth();
    if (!depth) {
      // A fallback URI stands for a path no rule can name; anything else
      // without a depth is malformed and must not be guessed around.
      if (uri.is_unrepresentable()) continue;
      return FileSystemAccess::Deny;
    }
    if (!path.starts_with(uri)) continue;
    if (!best || *depth > best->depth || (*depth == best->depth && access >= best->access)) {
      best = Candidate{uri, access, *depth};
    }
  }
  return best ? best->access : FileSystemAccess::Deny;
}

bool same_place(const std::optional<AbsolutePathBuf>& path, std::string_view other) {
  return path && paths_equal(path->str(), other);
}

std::optional<AbsolutePathBuf> uri_path(const PathUri& uri) {
  auto path = uri.to_abs_path();
  if (!path) return std::nullopt;
  return std::move(path).value();
}

// Whether the Write entry `w` names the same place as the Read entry `e`;
// decided on the entries alone, never on the filesystem.
bool same_policy_path(const FileSystemPolicyPath& w, const FileSystemPolicyPath& e) {
  const auto* w_uri = std::get_if<PathUri>(&w);
  const auto* w_special = std::get_if<SpecialPolicyPath>(&w);
  if (const auto* e_uri = std::get_if<PathUri>(&e)) {
    if (w_uri) return *w_uri == *e_uri;
    if (!w_special) return false;
    if (w_special->kind == Kind::FilesystemRoot) {
      auto path = uri_path(*e_uri);
      return path && !path->parent();
    }
    if (w_special->kind == Kind::SystemTmp) return same_place(uri_path(*e_uri), "/tmp");
    return false;
  }
  const auto* e_special = std::get_if<SpecialPolicyPath>(&e);
  if (!e_special) return false;
  switch (e_special->kind) {
    case Kind::ProjectRoots:
      return w_special && w_special->kind == Kind::ProjectRoots && w_special->subpath == e_special->subpath;
    case Kind::EnvTmpdir: return w_special && w_special->kind == Kind::EnvTmpdir;
    case Kind::SystemTmp:
      if (w_special) return w_special->kind == Kind::SystemTmp;
      return w_uri && same_place(uri_path(*w_uri), "/tmp");
    default: return false;
  }
}

}  // namespace

std::vector<PathUri> tmpdir_path_uris() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || tmpdir[0] == '\0') return {};
  auto absolute = AbsolutePathBuf::try_from(tmpdir);
  if (!absolute) return {};
  return {PathUri::from_abs_path(*absolute)};
}

std::vector<std::pair<AbsolutePathBuf, FileSystemAccess>> resolved_entries_with_cwd(
    const std::vector<FileSystemPolicyEntry>& entries, std::string_view cwd) {
  auto absolute = absolute_cwd(cwd);
  std::vector<std::pair<AbsolutePathBuf, FileSystemAccess>> out;
  for (const auto& entry : entries) {
    std::optional<AbsolutePathBuf> path;
    if (const auto* uri = std::get_if<PathUri>(&entry.path)) {
      path = uri_path(*uri);
    } else if (const auto* special = std::get_if<SpecialPolicyPath>(&entry.path)) {
      path = resolve_special_path(*special, absolute);
    }
    if (path) out.emplace_back(std::move(*path), entry.access);
  }
  return out;
}

std::vector<std::pair<PathUri, FileSystemAccess>> resolve_entries_to_uris(
    const std::vector<FileSystemPolicyEntry>& entries, const UriResolutionContext& context) {
  std::vector<std::pair<PathUri, FileSystemAccess>> out;
  for (const auto& [uri, access] : resolve_uri_views(entries, context).items) out.emplace_back(*uri, access);
  return out;
}

FileSystemAccess FileSystemSandboxPolicy::resolve_access_with_cwd(std::string_view path, std::string_view cwd) const {
  auto query = prepare_query(path, cwd);
  if (!query) return FileSystemAccess::Deny;
  if (is_unrestricted()) return FileSystemAccess::Write;
  return decide_access(*this, query->path, query->context, resolve_uri_views(entries, query->context));
}

bool FileSystemSandboxPolicy::can_write_path_with_cwd(std::string_view path, std::string_view cwd) const {
  auto query = prepare_query(path, cwd);
  if (!query) return false;
  if (is_unrestricted()) return true;
  auto uris = resolve_uri_views(entries, query->context);
  if (decide_access(*this, query->path, query->context, uris) != FileSystemAccess::Write) return false;
  if (has_full_disk_write_access()) return true;

  std::optional<PathUri> protected_child;
  for (const auto& [uri, access] : uris.items) {
    // A child of this entry can only contain the path if the entry does.
    if (access != FileSystemAccess::Write || !query->path.starts_with(*uri)) continue;
    for (auto name : PROTECTED_METADATA_NAMES) {
      auto child = uri->join_descendant(name);
      if (!child) continue;
      if (query->path.starts_with(*child)) {
        protected_child = std::move(child).value();
        break;
      }
    }
    if (protected_child) break;
  }
  if (!protected_child) return true;
  // Inside a protected directory only an explicit write grant at or below it counts.
  for (const auto& [uri, access] : uris.items) {
    if (access == FileSystemAccess::Write && query->path.starts_with(*uri) && uri->starts_with(*protected_child)) {
      return true;
    }
  }
  return false;
}

bool FileSystemSandboxPolicy::has_full_disk_write_access() const {
  if (is_unrestricted()) return true;
  auto is_root = [](const FileSystemPolicyEntry& e) {
    const auto* special = std::get_if<SpecialPolicyPath>(&e.path);
    return special && special->kind == Kind::FilesystemRoot;
  };
  bool root_writable = std::any_of(entries.begin(), entries.end(), [&](const FileSystemPolicyEntry& e) {
    return is_root(e) && e.access == FileSystemAccess::Write;
  });
  if (!root_writable) return false;
  for (const auto& entry : entries) {
    if (entry.access == FileSystemAccess::Write) continue;
    if (std::holds_alternative<GlobPattern>(entry.path)) return false;
    if (const auto* special = std::get_if<SpecialPolicyPath>(&entry.path)) {
      if (special->kind == Kind::PlatformMinimum) continue;
      if (special->kind == Kind::FilesystemRoot) {
        if (entry.access == FileSystemAccess::Deny) return false;
        continue;
      }
    }
    if (entry.access == FileSystemAccess::Deny) return false;
    bool covered = std::any_of(entries.begin(), entries.end(), [&](const FileSystemPolicyEntry& w) {
      return w.access == FileSystemAccess::Write && same_policy_path(w.path, entry.path);
    });
    if (!covered) return false;
  }
  return true;
}

bool FileSystemSandboxPolicy::has_full_disk_read_access() const {
  if (is_unrestricted()) return true;
  bool root_readable = false;
  for (const auto& entry : entries) {
    if (entry.access == FileSystemAccess::Deny) return false;
    const auto* special = std::get_if<SpecialPolicyPath>(&entry.path);
    if (special && special->kind == Kind::FilesystemRoot) root_readable = true;
  }
  return root_readable;
}

std::vector<AbsolutePathBuf> FileSystemSandboxPolicy::get_readable_roots_with_cwd(std::string_view cwd) const {
  if (is_unrestricted() || has_full_disk_read_access()) return {};
  std::vector<AbsolutePathBuf> kept;
  for (auto& [path, access] : resolved_entries_with_cwd(entries, cwd)) {
    if (access == FileSystemAccess::Deny) continue;
    if (resolve_access_with_cwd(path.str(), cwd) == FileSystemAccess::Deny) continue;
    kept.push_back(std::move(path));
  }
  return dedup_paths(kept, true);
}

std::vector<AbsolutePathBuf> FileSystemSandboxPolicy::get_unreadable_roots_with_cwd(std::string_view cwd) const {
  if (is_unrestricted()) return {};
  auto absolute = absolute_cwd(cwd);
  std::optional<AbsolutePathBuf> root;
  if (absolute) root = cwd_root(*absolute);
  std::vector<AbsolutePathBuf> kept;
  for (auto& [path, access] : resolved_entries_with_cwd(entries, cwd)) {
    if (access != FileSystemAccess::Deny) continue;
    if (resolve_access_with_cwd(path.str(), cwd) != FileSystemAccess::Deny) continue;
    if (root && path == *root) continue;
    kept.push_back(std::move(path));
  }
  return dedup_paths(kept, true);
}

std::vector<std::string> FileSystemSandboxPolicy::get_unreadable_globs_with_cwd(std::string_view cwd) const {
  if (is_unrestricted()) return {};
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const auto* glob = std::get_if<GlobPattern>(&entry.path);
    if (!glob || entry.access != FileSystemAccess::Deny) continue;
    std::string resolved = absolutize_from(AbsolutePathBuf::maybe_expand_home_directory(glob->pattern), cwd);
    out.push_back(utf8::decode_lossy(resolved));
  }
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<AbsolutePathBuf> dedup_paths(const std::vector<AbsolutePathBuf>& paths, bool canonicalise) {
  std::vector<AbsolutePathBuf> out;
  for (const auto& path : paths) {
    AbsolutePathBuf candidate = canonicalise ? canonicalize_existing_prefix(path) : path;
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  return out;
}

AbsolutePathBuf canonicalize_existing_prefix(const AbsolutePathBuf& path) {
  for (std::optional<AbsolutePathBuf> at = path; at; at = at->parent()) {
    if (!exists_without_following(at->str())) continue;
    auto canonical = canonicalize_preserving_symlinks(at->str());
    if (!canonical) continue;
    auto rest = path.strip_prefix(*at);
    if (!rest) continue;
    auto joined = AbsolutePathBuf::try_from(absolutize_from(*rest, canonical->str()));
    if (!joined) continue;
    return std::move(joined).value();
  }
  return path;
}

}  // namespace quillet
