#pragma once
// Interception hooks: per-host request shapes that intercepted HTTPS
// requests must match, with header strip and inject actions. Compiled once
// per configuration build (secrets are read then), matched per request.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error/error.hpp"
#include "common/glob/glob.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/header_fields.hpp"

namespace quillet::network_proxy {

struct LiteralPattern {
  std::string text;
};
struct GlobPattern {
  std::string source;
  glob::Matcher matcher;
};
using PathPattern = std::variant<LiteralPattern, GlobPattern>;
using ValuePattern = std::variant<LiteralPattern, GlobPattern>;

enum class SecretSourceKind { EnvVar, File };

struct InjectedHeader {
  SecretSourceKind source = SecretSourceKind::EnvVar;
  std::string source_name;  // the variable's name or the normalised file path
  std::string name;         // HTTP field name
  // Prefix followed by the secret: never logged, never put in an error.
  std::string value;
};

struct MitmHook {
  std::string host;
  std::vector<std::string> methods;
  std::vector<PathPattern> path_prefixes;
  std::vector<std::pair<std::string, std::vector<ValuePattern>>> query;
  std::vector<std::pair<std::string, std::vector<ValuePattern>>> headers;
  std::vector<std::string> strip_request_headers;
  std::vector<InjectedHeader> inject_request_headers;
};

using MitmHookIndex = std::map<std::string, std::vector<MitmHook>>;

struct MitmHookActions {
  std::vector<std::string> strip_request_headers;
  std::vector<InjectedHeader> inject_request_headers;
};

struct NoHooksForHost {};
struct NoMatch {};
using MitmHookEvaluation = std::variant<NoHooksForHost, NoMatch, MitmHookActions>;

// The request as the hooks see it: its target's path and query as the
// serving layer parsed them (an absolute form's path "/" at least, no path
// for the authority form).
struct HookRequest {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> query;
  const RequestHeaderView* headers = nullptr;
};

bool is_valid_header_name(std::string_view name);

common::Result<std::string> validate_hook_host(std::string_view host);
common::Result<std::vector<std::string>> compile_hook_methods(const std::vector<std::string>& methods);
common::Result<std::vector<PathPattern>> compile_hook_path_prefixes(const std::vector<std::string>& entries);
common::Result<std::vector<ValuePattern>> compile_value_matchers(const std::vector<std::string>& entries);
common::Result<std::string> validate_secret_file(std::string_view path);
common::Result<InjectedHeader> compile_injected_headers(const InjectedHeaderConfig& config);

common::Result<MitmHookIndex> compile_mitm_hooks(const std::vector<MitmHookConfig>& hooks, bool mitm_enabled);

MitmHookEvaluation evaluate_mitm_hooks(const MitmHookIndex& index, std::string_view host, const HookRequest& request);

}  // namespace quillet::network_proxy
