#include "tamsel-helper/src/sandbox_command.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/json/error.hpp"
#include "quillet-protocol/src/permissions.hpp"
#include "quillet-sandboxing/src/seatbelt.hpp"

namespace tamsel_helper {
namespace {

void push_unique(std::vector<std::string>& list, const std::string& entry) {
  for (const auto& e : list)
    if (e == entry) return;
  list.push_back(entry);
}

}  // namespace

common::Status check_no_nul(const RunFields& spec, const std::vector<std::string>& allow_unix_sockets) {
  auto refuse = [](const std::string& field) {
    return common::Error(fmt::format("nul byte found in provided data ({})", field));
  };
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto check_list = [&](const std::vector<std::string>& list, const char* name) -> common::Status {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (has_nul(list[i])) return refuse(fmt::format("{}[{}]", name, i));
    return {};
  };
  if (auto s = check_list(spec.argv, "argv"); !s) return s;
  if (has_nul(spec.cwd)) return refuse("cwd");
  for (const auto& [key, value] : spec.env) {
    if (has_nul(key)) return refuse("env key " + json::quote_debug(key));
    if (has_nul(value)) return refuse("env value of " + json::quote_debug(key));
  }
  const std::pair<const std::vector<std::string>*, const char*> lists[] = {
      {&spec.policy.readable_roots, "policy.readableRoots"},
      {&spec.policy.writable_roots, "policy.writableRoots"},
      {&spec.policy.denied_paths, "policy.deniedPaths"},
      {&spec.policy.deny_read_paths, "policy.denyReadPaths"},
      {&allow_unix_sockets, "allowUnixSockets"}};
  for (const auto& [list, name] : lists)
    if (auto s = check_list(*list, name); !s) return s;
  const std::pair<const std::optional<std::string>*, const char*> paths[] = {
      {&spec.sandbox_bin_dir, "sandboxBinDir"},
      {&spec.pkg_cache_dir, "pkgCacheDir"},
      {&spec.bundled_python_path, "bundledPythonPath"}};
  for (const auto& [path, name] : paths)
    if (*path && has_nul(**path)) return refuse(name);
  return {};
}

std::map<std::string, std::string> build_child_env(const RunFields& spec) {
  std::map<std::string, std::string> env = spec.env;
  if (spec.sandbox_bin_dir || spec.bundled_python_path) {
    std::vector<std::string> path;
    if (spec.bundled_python_path) {
      const std::string& python = *spec.bundled_python_path;
      auto slash = python.rfind('/');
      // An interpreter right under "/" would give an empty entry, which means
      // the working directory: a tool planted in a repository would then win
      // over the real one. It is left out.
      if (slash != std::string::npos && slash > 0) push_unique(path, python.substr(0, slash));
    }
    if (spec.sandbox_bin_dir) {
      const std::string& dir = *spec.sandbox_bin_dir;
      push_unique(path, dir);
      push_unique(path, dir + "/node-dist/bin");
      push_unique(path, dir + "/python-dist/bin");
    }
    std::string base = "/usr/bin:/bin:/usr/sbin:/sbin";
    if (auto it = env.find("PATH"); it != env.end()) {
      if (!it->second.empty()) base = it->second;
      env.erase(it);
    }
    path.push_back(base);
    env["PATH"] = fmt::format("{}", fmt::join(path, ":"));
  }
  if (spec.pkg_cache_dir) {
    const std::string& c = *spec.pkg_cache_dir;
    env["UV_CACHE_DIR"] = c + "/uv";
    env["npm_config_cache"] = c + "/npm";
    env["npm_config_store_dir"] = c + "/pnpm-store";
    env["UV_PYTHON_INSTALL_DIR"] = c + "/uv-python";
  }
  if (spec.bundled_python_path) env["UV_PYTHON"] = *spec.bundled_python_path;
  return env;
}

}  // namespace tamsel_helper

namespace tamsel_helper {

namespace {

using quillet::AbsolutePathBuf;
using quillet::FileSystemAccess;
using quillet::FileSystemPolicyEntry;
using quillet::PathUri;
using quillet::SpecialPolicyPath;

// Expanded and made absolute against the helper's own current directory.
common::Result<AbsolutePathBuf> resolve(const std::string& text, const std::string& message) {
  auto p = AbsolutePathBuf::try_from(text);
  if (!p) return common::Error(message);
  return std::move(*p);
}

common::Status add_entries(std::vector<FileSystemPolicyEntry>& entries, const std::vector<std::string>& texts,
                           FileSystemAccess access, const std::string& what) {
  for (const auto& t : texts) {
    auto p = resolve(t, fmt::format("{} {}", what, t));
    if (!p) return std::move(p).error();
    entries.push_back({PathUri::from_abs_path(*p), access});
  }
  return {};
}

// The real place of `path`, or nullopt where it cannot be resolved.
std::optional<std::string> real_place(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return std::nullopt;
  return std::string(real);
}

bool inside(const std::string& path, const std::string& dir) {
  return path == dir || dir == "/" || path.rfind(dir + "/", 0) == 0;
}

// The real place of `path` (absolute), where the folders at its end may be
// absent: the deepest folder that resolves, with the rest of the spelling.
std::optional<std::string> real_place_of_spelling(const std::string& path) {
  std::string head = path, tail;
  for (;;) {
    if (auto real = real_place(head)) return *real == "/" && !tail.empty() ? tail : *real + tail;
    if (head == "/") return std::nullopt;
    auto slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string normal_spelling(const char* path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Where the helper's own $TMPDIR lies, for the command.
enum class TmpdirPlace {
  // Outside every other writable place, or under a protected name or a
  // read-only or denied path of one: a writable root of its own.
  own_root,
  // Inside another writable place (a per-user temporary folder in /tmp, or
  // a folder of a writable root), where it is writable as it is. Made a
  // root of its own there, it would be a root nested in another, and
  // keeping its `.git` would put every creation of every run under the
  // supervisor.
  covered,
  // Spelled inside another writable place, and led out of it by a link
  // there. Such a $TMPDIR is the command's to move, as any folder of /tmp
  // is: an earlier run's command may have put the link in its place, or in
  // the place of a folder above it, to lead this run's $TMPDIR to a folder
  // of the user's that no run may write. It is no root at all.
  refused,
};

TmpdirPlace tmpdir_place(const RunFields& spec) {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || tmpdir[0] != '/') return TmpdirPlace::own_root;
  const std::string spelled = normal_spelling(tmpdir);
  auto real = real_place_of_spelling(spelled);
  if (!real) return TmpdirPlace::own_root;
  // Each writable place by its spelling and its real place.
  std::vector<std::pair<std::string, std::optional<std::string>>> outer;
  auto add = [&](const std::string& p) { outer.emplace_back(normal_spelling(p.c_str()), real_place(p)); };
  add("/tmp");
  for (const auto& w : spec.policy.writable_roots) add(w);
  if (spec.pkg_cache_dir) add(*spec.pkg_cache_dir);
  std::vector<std::string> closed;
  for (const auto* list : {&spec.policy.readable_roots, &spec.policy.denied_paths, &spec.policy.deny_read_paths})
    for (const auto& p : *list) closed.push_back(real_place(p).value_or(p));
  for (const auto& [unused, place] : outer) {
    if (!place) continue;
    const std::string& o = *place;
    if (*real == o || !inside(*real, o)) continue;
    bool open = std::none_of(closed.begin(), closed.end(),
                             [&](const auto& c) { return inside(*real, c) && c != o && inside(c, o); });
    for (std::size_t i = o == "/" ? 0 : o.size(); open && i < real->size();) {
      std::size_t end = std::min(real->find('/', i + 1), real->size());
      std::string_view name = std::string_view(*real).substr(i + 1, end - i - 1);
      if (name == ".git" || name == ".agents" || name == ".quillet") open = false;
      i = end;
    }
    if (open) return TmpdirPlace::covered;
  }
  for (const auto& [o, place] : outer) {
    if (!place || spelled == o || !inside(spelled, o)) continue;
    const std::string rest = o == "/" ? spelled : spelled.substr(o.size());
    if (*real != (*place == "/" ? rest : *place + rest)) return TmpdirPlace::refused;
  }
  return TmpdirPlace::own_root;
}

bool uses(const NetworkSpec& n, std::size_t kind) { return n.value.index() == kind; }
constexpr std::size_t kAllow = 0, kProxy = 2, kAllowList = 3;

}  // namespace

common::Result<PreparedCommand> build_sandbox_command(const RunFields& spec,
                                                      const std::vector<std::string>& allow_unix_sockets) {
  PreparedCommand cmd;
  cmd.env = build_child_env(spec);

  quillet::FileSystemSandboxPolicy policy;
  policy.kind = quillet::FileSystemPolicyKind::Restricted;
  policy.entries.push_back({spec.policy.requires_exact_read_isolation ? SpecialPolicyPath::platform_minimum()
                                                                      : SpecialPolicyPath::filesystem_root(),
                            FileSystemAccess::Read});
  auto& entries = policy.entries;
  if (auto s =
          add_entries(entries, spec.policy.readable_roots, FileSystemAccess::Read, "readable root is not absolute:");
      !s)
    return std::move(s).error();
  if (auto s =
          add_entries(entries, spec.policy.writable_roots, FileSystemAccess::Write, "writable root is not absolute:");
      !s)
    return std::move(s).error();
  entries.push_back({SpecialPolicyPath::system_tmp(), FileSystemAccess::Write});
  if (tmpdir_place(spec) == TmpdirPlace::own_root)
    entries.push_back({SpecialPolicyPath::env_tmpdir(), FileSystemAccess::Write});
  if (auto s = add_entries(entries, spec.policy.denied_paths, FileSystemAccess::Deny, "denied path is not absolute:");
      !s)
    return std::move(s).error();
  if (auto s =
          add_entries(entries, spec.policy.deny_read_paths, FileSystemAccess::Deny, "denied path is not absolute:");
      !s)
    return std::move(s).error();
  if (spec.pkg_cache_dir) {
    auto p = resolve(*spec.pkg_cache_dir, "extra writable path is not absolute: " + *spec.pkg_cache_dir);
    if (!p) return std::move(p).error();
    entries.push_back({PathUri::from_abs_path(*p), FileSystemAccess::Write});
  }
  std::vector<std::string> sockets;
  for (const auto& s : allow_unix_sockets) {
    auto p = resolve(s, "allow_unix_sockets entry is not absolute: " + s);
    if (!p) return std::move(p).error();
    sockets.push_back(p->str());
  }

  quillet::seatbelt::SeatbeltCommandParams params;
  params.command = spec.argv;
  params.file_system_policy = policy;
  params.cwd = spec.cwd;
  params.allowed_unix_sockets = sockets;
  params.network_enabled = uses(spec.network, kAllow) || uses(spec.network, kProxy);
  params.network_restricted = uses(spec.network, kProxy) || uses(spec.network, kAllowList) || !sockets.empty();
  if (uses(spec.network, kAllowList) && spec.proxy_ports) {
    const ProxyPorts& ports = *spec.proxy_ports;
    params.proxy_ports = quillet::seatbelt::ProxyPorts{ports.http, ports.socks, ports.socks_udp_relay};
  }
  params.tool_dir = spec.sandbox_bin_dir;
  auto args = quillet::seatbelt::create_seatbelt_command_args(params);
  if (!args) return std::move(args).error();

  cmd.sandbox_args = std::move(*args);
  cmd.cwd = spec.cwd;
  return cmd;
}

}  // namespace tamsel_helper
