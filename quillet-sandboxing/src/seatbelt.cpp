#include "quillet-sandboxing/src/seatbelt.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text/utf8.hpp"
#include "quillet-protocol/src/writable_roots.hpp"

namespace quillet::seatbelt {
namespace {

// A root or subpath as its rule names it: the held place's spelling, which
// build_root_access_policy has checked (or refuses) by the time it counts.
std::string seatbelt_text(const AbsolutePathBuf& path) {
  auto normalized = normalize_top_level_alias(path);
  return normalized ? normalized->str() : path.str();
}

bool has_special(const FileSystemSandboxPolicy& policy, SpecialPolicyPath::Kind kind) {
  return std::any_of(policy.entries.begin(), policy.entries.end(), [&](const FileSystemPolicyEntry& e) {
    const auto* special = std::get_if<SpecialPolicyPath>(&e.path);
    return special && special->kind == kind && e.access != FileSystemAccess::Deny;
  });
}

// Every directory between a read-only subpath and its writable root (the
// root included) must not be unlinked or renamed: moving one away would
// take the protection of the subpath with it.
std::set<std::string> protected_ancestors(const std::vector<RootAccessEntry>& roots) {
  std::set<std::string> ancestors;
  for (const auto& root : roots) {
    std::string r = seatbelt_text(root.root);
    for (const auto& subpath : root.read_only_subpaths) {
      std::string s = seatbelt_text(subpath);
      for (auto dir = lexical_parent(s); dir; dir = lexical_parent(*dir)) {
        if (dir->empty() || !path_starts_with(*dir, r)) break;
        ancestors.insert(*dir);
      }
    }
  }
  return ancestors;
}

// The deny-read pattern and, where its literal directory prefix resolves
// elsewhere (/var -> /private/var on macOS), the same pattern on the
// resolved prefix: a rule on only one spelling would be bypassed by the other.
std::set<std::string> deny_read_variants(const std::string& pattern) {
  std::set<std::string> out{pattern};
  static constexpr std::string_view kGlobChars = "*?[\\]{";
  std::size_t i = pattern.find_first_of(kGlobChars);
  std::optional<std::string> variant;
  if (i == std::string::npos) {
    if (auto normalized = normalize_path_for_seatbelt(pattern)) variant = utf8::decode_lossy(normalized->str());
  } else {
    std::size_t slash = std::string::npos;
    if (i > 0 && pattern[i - 1] == '/') {
      slash = i - 1;
    } else if (i > 0) {
      slash = pattern.rfind('/', i - 1);
    }
    if (slash != std::string::npos && slash != 0) {
      if (auto normalized = normalize_path_for_seatbelt(pattern.substr(0, slash))) {
        variant = utf8::decode_lossy(normalized->str()) + pattern.substr(slash);
      }
    }
  }
  if (variant) out.insert(*variant);
  return out;
}

std::string deny_read_section(const std::vector<std::string>& patterns) {
  std::vector<std::string> rules;
  for (const auto& pattern : patterns) {
    for (const auto& p : deny_read_variants(pattern)) {
      auto regex = glob_to_seatbelt_regex(p, true);
      if (!regex) continue;
      std::string escaped = quote_escaped(*regex);
      rules.push_back(fmt::format("(deny file-read* (regex #\"{}\"))", escaped));
      rules.push_back(fmt::format("(deny file-write* (regex #\"{}\"))", escaped));
      for (auto ancestor = lexical_parent(p); ancestor && !ancestor->empty(); ancestor = lexical_parent(*ancestor)) {
        if (!utf8::valid(*ancestor)) continue;
        auto ancestor_regex = glob_to_seatbelt_regex(*ancestor, false);
        if (!ancestor_regex) continue;
        rules.push_back(fmt::format("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"{}\")))",
                                    quote_escaped(*ancestor_regex)));
      }
    }
  }
  std::string out;
  for (const auto& rule : rules) out += (out.empty() ? "" : "\n") + rule;
  return out;
}

// A path as an SBPL string literal's contents.
std::string escape_sbpl_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

common::Result<std::vector<std::string>> create_seatbelt_command_args(const SeatbeltCommandParams& params) {
  const FileSystemSandboxPolicy& policy = params.file_system_policy;
  const std::string& cwd = params.cwd;

  auto deny_read_roots = policy.get_unreadable_roots_with_cwd(cwd);
  auto writable_roots = writable_roots_with_protected_subpaths(policy, cwd);
  const bool full_disk_write = policy.has_full_disk_write_access();
  const bool full_disk_read = policy.has_full_disk_read_access();
  const bool platform_defaults =
      !policy.is_unrestricted() && !full_disk_read && has_special(policy, SpecialPolicyPath::Kind::PlatformMinimum);

  std::set<std::string> ancestors = protected_ancestors(writable_roots);

  std::string write_section;
  std::vector<SeatbeltParam> write_params;
  if (full_disk_write) {
    write_section = "(allow file-write* (regex #\"^/\"))";
  } else {
    for (auto& root : writable_roots) {
      for (auto name : PROTECTED_METADATA_NAMES) {
        bool listed =
            std::find(root.protected_names.begin(), root.protected_names.end(), name) != root.protected_names.end();
        if (!listed && !policy.can_write_path_with_cwd(root.root.join(name).str(), cwd)) {
          root.protected_names.emplace_back(name);
        }
      }
    }
    auto built = build_root_access_policy(AccessKind::Write, writable_roots);
    if (!built) return std::move(built).error();
    write_section = std::move(built->text);
    write_params = std::move(built->params);
  }

  std::string read_section;
  std::vector<SeatbeltParam> read_params;
  if (full_disk_read) {
    read_section = "; allow read-only file operations\n(allow file-read*)";
  } else {
    std::vector<RootAccessEntry> entries;
    for (const auto& root : policy.get_readable_roots_with_cwd(cwd)) {
      RootAccessEntry entry{root, {}, {}};
      for (const auto& denied : deny_read_roots) {
        if (denied.starts_with(root)) entry.read_only_subpaths.push_back(denied);
      }
      entries.push_back(std::move(entry));
    }
    auto built = build_root_access_policy(AccessKind::Read, std::move(entries));
    if (!built) return std::move(built).error();
    if (!built->text.empty()) read_section = "; allow read-only file operations\n" + built->text;
    read_params = std::move(built->params);
  }

  // A socket path is named as it is spelled, never where a link on its way
  // leads: a socket folder another process made a link would otherwise open
  // the sockets it leads to.
  std::vector<AbsolutePathBuf> sockets;
  for (const auto& socket : params.allowed_unix_sockets) {
    if (socket.empty() || socket[0] != '/') continue;
    auto absolute = AbsolutePathBuf::try_from(socket);
    if (!absolute) continue;
    auto held = held_place(*absolute, kUnixSocketPath);
    if (!held) return std::move(held).error();
    sockets.push_back(std::move(held->path));
  }
  // The tool directory stands in the profile as the caller spelled it; it
  // is held like every other place, so one reached through a link is
  // refused here, naming the link, rather than at the sandbox's start.
  if (params.tool_dir && !params.tool_dir->empty() && (*params.tool_dir)[0] == '/') {
    if (auto absolute = AbsolutePathBuf::try_from(*params.tool_dir)) {
      auto held = held_place(*absolute, kToolDirectory);
      if (!held) return std::move(held).error();
    }
  }
  UnixSocketPolicy socket_policy = sockets;
  std::string socket_rules = build_unix_socket_policy(socket_policy);
  std::string socket_block = socket_rules.empty() ? "" : "; allow unix domain sockets for local IPC\n" + socket_rules;

  std::string network_section;
  if (params.network_enabled && !params.network_restricted) {
    network_section =
        "(allow network-outbound)\n(allow network-inbound)\n" + socket_block + std::string(SEATBELT_NETWORK_POLICY);
  } else if (params.network_enabled || params.network_restricted || !sockets.empty()) {
    network_section = socket_block + std::string(SEATBELT_NETWORK_POLICY);
  }

  std::vector<std::string> sections{std::string(SEATBELT_BASE_POLICY), read_section, write_section, network_section};
  if (full_disk_read) sections.emplace_back(SEATBELT_PREFERENCES_POLICY);
  if (platform_defaults) {
    sections.emplace_back(SEATBELT_PLATFORM_DEFAULTS);
    sections.emplace_back(SEATBELT_TMP_POLICY);
  }
  sections.push_back(deny_read_section(policy.get_unreadable_globs_with_cwd(cwd)));
  std::vector<SeatbeltParam> ancestor_params;
  for (const auto& dir : ancestors) {
    std::string name = fmt::format("PROTECTED_ANCESTOR_{}", ancestor_params.size());
    sections.push_back(
        fmt::format("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"{}\"))))", name));
    ancestor_params.push_back({name, dir});
  }
  std::string profile;
  for (std::size_t i = 0; i < sections.size(); ++i) profile += (i == 0 ? "" : "\n") + sections[i];
  if (params.proxy_ports) {
    profile +=
        "\n; allow-list mode: all egress goes through the per-execution proxy\n"
        "; listening on loopback, and nowhere else\n";
    profile += fmt::format("(allow network-outbound (remote tcp \"localhost:{}\"))\n", params.proxy_ports->http);
    profile += fmt::format("(allow network-outbound (remote tcp \"localhost:{}\"))\n", params.proxy_ports->socks);
    for (auto port : params.proxy_ports->socks_udp_relay)
      profile += fmt::format("         (allow network-outbound (remote udp \"localhost:{}\"))\n", port);
  }
  if (params.tool_dir) {
    std::string d = escape_sbpl_string(*params.tool_dir);
    profile +=
        "\n; the tool directory is readable and its binaries and libraries\n"
        "; may be mapped executable, so that tools found through PATH\n"
        "; run inside the sandbox\n";
    profile += fmt::format("(allow file-read* file-test-existence (subpath \"{}\"))\n", d);
    profile += fmt::format("(allow file-map-executable (subpath \"{}\"))\n", d);
  }

  std::vector<std::string> args{"-p", std::move(profile)};
  auto define = [&](const SeatbeltParam& p) {
    args.push_back(fmt::format("-D{}={}", p.name, utf8::decode_lossy(p.value)));
  };
  for (const auto& p : read_params) define(p);
  for (const auto& p : write_params) define(p);
  for (const auto& p : ancestor_params) define(p);
  for (const auto& [path, n] : unix_socket_path_params(socket_policy)) {
    define({fmt::format("UNIX_SOCKET_PATH_{}", n), path.str()});
  }
  args.emplace_back("--");
  args.insert(args.end(), params.command.begin(), params.command.end());
  return args;
}

}  // namespace quillet::seatbelt
