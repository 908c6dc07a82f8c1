#include "quillet-network-proxy/src/core/mitm_hook.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::network_proxy {
namespace {

constexpr std::string_view kLiteralPrefix = "literal:";
constexpr std::string_view kPatternPrefix = "pattern:";

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

common::Error invalid_header_name(std::string_view name) {
  return common::Error(fmt::format("invalid header name {}: invalid HTTP header name", name));
}

// Bytes a header value may carry: tab and everything from 0x20 but DEL.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

common::Result<GlobPattern> compile_glob_matcher(std::string_view text, bool wildcards_match_slash) {
  glob::Options options;
  options.literal_separator = !wildcards_match_slash;
  auto m = glob::compile(text, options);
  if (!m) return invalid_glob_pattern_error(text, m.error());
  return GlobPattern{std::string(text), std::move(*m)};
}

common::Result<std::vector<ValuePattern>> compile_patterns(const std::vector<std::string>& entries, bool path) {
  std::vector<ValuePattern> out;
  for (const auto& entry : entries) {
    std::string_view e = entry;
    if (e.substr(0, kPatternPrefix.size()) == kPatternPrefix) {
      const std::string_view rest = e.substr(kPatternPrefix.size());
      if (rest.empty()) return common::Error("glob pattern must not be empty");
      auto g = compile_glob_matcher(rest, !path);
      if (!g) return std::move(g).error();
      out.emplace_back(std::move(*g));
      continue;
    }
    if (e.substr(0, kLiteralPrefix.size()) == kLiteralPrefix) e.remove_prefix(kLiteralPrefix.size());
    if (path && e.empty()) return common::Error("path_prefixes must not contain empty entries");
    out.emplace_back(LiteralPattern{std::string(e)});
  }
  return out;
}

common::Error hook_error(std::size_t i, std::string_view field, common::Error cause) {
  return std::move(cause).context(fmt::format("invalid network.mitm_hooks[{}].{}", i, field));
}

common::Result<std::vector<std::pair<std::string, std::vector<ValuePattern>>>> compile_query(
    const std::map<std::string, std::vector<std::string>>& query) {
  std::vector<std::pair<std::string, std::vector<ValuePattern>>> out;
  for (const auto& [key, entries] : query) {
    if (key.empty()) return common::Error("query keys must not be empty");
    if (entries.empty()) {
      return common::Error(fmt::format("query key {} must list at least one allowed value", key));
    }
    auto m = compile_value_matchers(entries);
    if (!m) return std::move(m).error().context(fmt::format("invalid matcher for query key {}", key));
    out.emplace_back(key, std::move(*m));
  }
  return out;
}

common::Result<std::vector<std::pair<std::string, std::vector<ValuePattern>>>> compile_headers(
    const std::map<std::string, std::vector<std::string>>& headers) {
  std::vector<std::pair<std::string, std::vector<ValuePattern>>> out;
  for (const auto& [name, entries] : headers) {
    if (!is_valid_header_name(name)) return invalid_header_name(name);
    auto m = compile_value_matchers(entries);
    if (!m) return std::move(m).error().context(fmt::format("invalid matcher for header {}", name));
    out.emplace_back(name, std::move(*m));
  }
  return out;
}

common::Status compile_strip(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!is_valid_header_name(n)) return invalid_header_name(n);
  }
  return {};
}

common::Status validate_injected(const InjectedHeaderConfig& c) {
  if (!is_valid_header_name(c.name)) return invalid_header_name(c.name);
  if (c.secret_env_var.has_value() == c.secret_file.has_value()) {
    return common::Error("expected exactly one of secret_env_var or secret_file");
  }
  if (c.secret_env_var && unicode_space::trim(*c.secret_env_var).empty()) {
    return common::Error("secret_env_var must not be empty");
  }
  if (c.secret_file) {
    if (auto p = validate_secret_file(*c.secret_file); !p) return std::move(p).error();
  }
  return {};
}

// Hook `i` with its matchers compiled, each once, and its injected headers
// checked but not yet read; an error names the hook's field.
common::Result<MitmHook> compile_hook_matchers(const MitmHookConfig& hook, std::size_t i) {
  MitmHook out;
  auto host = validate_hook_host(hook.host);
  if (!host) return hook_error(i, "host", std::move(host).error());
  out.host = std::move(*host);
  auto methods = compile_hook_methods(hook.match.methods);
  if (!methods) return hook_error(i, "match.methods", std::move(methods).error());
  if (methods->empty()) {
    return common::Error(fmt::format("network.mitm_hooks[{}].match.methods must not be empty", i));
  }
  out.methods = std::move(*methods);
  auto paths = compile_hook_path_prefixes(hook.match.path_prefixes);
  if (!paths) return hook_error(i, "match.path_prefixes", std::move(paths).error());
  if (paths->empty()) {
    return common::Error(fmt::format("network.mitm_hooks[{}].match.path_prefixes must not be empty", i));
  }
  out.path_prefixes = std::move(*paths);
  if (hook.match.body) {
    return common::Error(
        fmt::format("network.mitm_hooks[{}].match.body is reserved for a future release and is not yet "
                    "supported",
                    i));
  }
  auto query = compile_query(hook.match.query);
  if (!query) return hook_error(i, "match.query", std::move(query).error());
  out.query = std::move(*query);
  auto headers = compile_headers(hook.match.headers);
  if (!headers) return hook_error(i, "match.headers", std::move(headers).error());
  out.headers = std::move(*headers);
  if (auto s = compile_strip(hook.actions.strip_request_headers); !s) {
    return hook_error(i, "actions.strip_request_headers", std::move(s).error());
  }
  out.strip_request_headers = hook.actions.strip_request_headers;
  for (const auto& inj : hook.actions.inject_request_headers) {
    if (auto st = validate_injected(inj); !st) {
      return hook_error(i, "actions.inject_request_headers", std::move(st).error());
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool segment_is_safe(std::string_view seg) {
  if (seg.find('\\') != std::string_view::npos) return false;
  std::size_t dots = 0;
  bool only_dots = true;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%') {
      if (i + 2 >= seg.size()) return false;
      const int hi = hex_digit(seg[i + 1]);
      const int lo = hex_digit(seg[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const int byte = hi * 16 + lo;
      if (byte == '%' || byte == '/' || byte == '\\') return false;
      if (byte == '.') {
        ++dots;
      } else {
        only_dots = false;
      }
      i += 2;
    } else if (seg[i] == '.') {
      ++dots;
    } else {
      only_dots = false;
    }
  }
  return !(only_dots && (dots == 1 || dots == 2));
}

bool path_is_safe(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(i, end - i);
    if (!seg.empty() && !segment_is_safe(seg)) return false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8::decode_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    const auto amp = query.find('&', i);
    const auto end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view pair = query.substr(i, end - i);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

bool pattern_admits_value(const ValuePattern& p, std::string_view value) {
  if (const auto* lit = std::get_if<LiteralPattern>(&p)) return lit->text == value;
  return std::get<GlobPattern>(p).matcher.matches(value);
}

bool pattern_admits_path(const PathPattern& p, std::string_view path) {
  if (const auto* lit = std::get_if<LiteralPattern>(&p)) { return path.substr(0, lit->text.size()) == lit->text; }
  return std::get<GlobPattern>(p).matcher.matches(path);
}

bool hook_admits(const MitmHook& hook, std::string_view method, std::string_view path,
                 const std::optional<std::string_view>& query, const RequestHeaderView* headers) {
  if (std::find(hook.methods.begin(), hook.methods.end(), method) == hook.methods.end()) { return false; }
  if (!path_is_safe(path)) return false;
  if (!std::any_of(hook.path_prefixes.begin(), hook.path_prefixes.end(),
                   [&](const auto& p) { return pattern_admits_path(p, path); })) {
    return false;
  }
  if (!hook.query.empty()) {
    const auto pairs = query ? parse_form(*query) : std::vector<std::pair<std::string, std::string>>{};
    for (const auto& [key, patterns] : hook.query) {
      bool admitted = false;
      for (const auto& [k, v] : pairs) {
        if (k != key) continue;
        for (const auto& p : patterns) admitted = admitted || pattern_admits_value(p, v);
      }
      if (!admitted) return false;
    }
  }
  for (const auto& [name, patterns] : hook.headers) {
    if (!headers) return false;
    const auto values = headers->values(name);
    if (values.empty()) return false;
    if (patterns.empty()) continue;
    bool admitted = false;
    for (auto it = values.begin(); it != values.end() && !admitted; ++it) {
      const std::string_view value = *it;
      if (!visible_ascii_or_tab(value)) continue;
      for (const auto& p : patterns) admitted = admitted || pattern_admits_value(p, value);
    }
    if (!admitted) return false;
  }
  return true;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

common::Result<std::string> validate_hook_host(std::string_view host) {
  std::string h = normalize_host(host);
  if (h.empty()) return common::Error("host must not be empty");
  if (h.find('*') != std::string::npos) {
    return common::Error("MITM hook hosts must be exact hosts and cannot contain wildcards");
  }
  return h;
}

common::Result<std::vector<std::string>> compile_hook_methods(const std::vector<std::string>& methods) {
  std::vector<std::string> out;
  for (const auto& m : methods) {
    std::string t(unicode_space::trim(m));
    if (t.empty()) return common::Error("methods must not contain empty entries");
    for (char& c : t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back(std::move(t));
  }
  return out;
}

common::Result<std::vector<PathPattern>> compile_hook_path_prefixes(const std::vector<std::string>& entries) {
  return compile_patterns(entries, true);
}

common::Result<std::vector<ValuePattern>> compile_value_matchers(const std::vector<std::string>& entries) {
  return compile_patterns(entries, false);
}

common::Result<std::string> validate_secret_file(std::string_view path) {
  if (unicode_space::trim(path).empty()) return common::Error("secret_file must not be empty");
  if (path.front() != '/') { return common::Error(fmt::format("secret_file must be an absolute path: {}", path)); }
  auto absolute = quillet::absolutize(quillet::AbsolutePathBuf::maybe_expand_home_directory(path));
  if (!absolute) {
    return std::move(absolute).error().context(fmt::format("secret_file must be an absolute path: {}", path));
  }
  return std::move(*absolute);
}

common::Result<InjectedHeader> compile_injected_headers(const InjectedHeaderConfig& config) {
  auto compile = [&]() -> common::Result<InjectedHeader> {
    if (!is_valid_header_name(config.name)) return invalid_header_name(config.name);
    if (config.secret_env_var.has_value() == config.secret_file.has_value()) {
      return common::Error("expected exactly one of secret_env_var or secret_file");
    }
    InjectedHeader out;
    out.name = config.name;
    std::string secret;
    if (config.secret_env_var) {
      const char* value = std::getenv(config.secret_env_var->c_str());
      if (!value || !utf8::valid(value)) {
        return common::Error(fmt::format("missing required environment variable {}", *config.secret_env_var));
      }
      out.source = SecretSourceKind::EnvVar;
      out.source_name = *config.secret_env_var;
      secret = value;
    } else {
      auto path = validate_secret_file(*config.secret_file);
      if (!path) return std::move(path).error();
      std::ifstream in(*path, std::ios::binary);
      std::ostringstream content;
      if (in) content << in.rdbuf();
      if (!in || in.bad()) {
        const int err = errno;
        return common::Error(std::strerror(err ? err : EIO))
            .context(fmt::format("failed to read secret file {}", *path));
      }
      secret = content.str();
      if (!utf8::valid(secret)) {
        return common::Error("stream did not contain valid UTF-8")
            .context(fmt::format("failed to read secret file {}", *path));
      }
      secret = std::string(unicode_space::trim(secret));
      out.source = SecretSourceKind::File;
      out.source_name = std::move(*path);
    }
    out.value = config.prefix.value_or("") + secret;
    if (!valid_header_value(out.value)) {
      return common::Error(fmt::format("invalid value for injected header {}", config.name));
    }
    return out;
  };
  auto r = compile();
  if (!r) { return std::move(r).error().context(fmt::format("failed to compile injected header {}", config.name)); }
  return r;
}

common::Result<MitmHookIndex> compile_mitm_hooks(const std::vector<MitmHookConfig>& hooks, bool mitm_enabled) {
  if (hooks.empty()) return MitmHookIndex{};
  if (!mitm_enabled) return common::Error("network.mitm_hooks requires network.mitm = true");
  std::vector<MitmHook> compiled;
  compiled.reserve(hooks.size());
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    auto hook = compile_hook_matchers(hooks[i], i);
    if (!hook) return std::move(hook).error();
    compiled.push_back(std::move(*hook));
  }
  // Secrets are read only once every hook is known to be well formed.
  MitmHookIndex index;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    for (const auto& inj : hooks[i].actions.inject_request_headers) {
      auto header = compile_injected_headers(inj);
      if (!header) return std::move(header).error();
      compiled[i].inject_request_headers.push_back(std::move(*header));
    }
    index[compiled[i].host].push_back(std::move(compiled[i]));
  }
  return index;
}

MitmHookEvaluation evaluate_mitm_hooks(const MitmHookIndex& index, std::string_view host, const HookRequest& request) {
  const auto it = index.find(normalize_host(host));
  if (it == index.end()) return NoHooksForHost{};
  std::string method(request.method);
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& hook : it->second) {
    if (hook_admits(hook, method, request.path, request.query, request.headers)) {
      return MitmHookActions{hook.strip_request_headers, hook.inject_request_headers};
    }
  }
  return NoMatch{};
}

}  // namespace quillet::network_proxy
