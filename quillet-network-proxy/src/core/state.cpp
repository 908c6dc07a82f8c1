#include "quillet-network-proxy/src/core/state.hpp"

#include <fmt/format.h>

#include "common/text/unicode_space.hpp"

namespace quillet::network_proxy {

std::string NetworkProxyConstraintError::to_string() const {
  return fmt::format("invalid value for {}: {} (allowed {})", field, value, allowed);
}

common::Result<ConfigState> build_config_state(NetworkProxyConfig config, NetworkProxyConstraints constraints,
                                               const MitmStateBuilder& mitm_builder) {
  if (constraints.enabled == false) {
    config.credential_broker = false;
  } else if (config.credential_broker && !config.enabled) {
    config.enabled = true;
    if (!config.domain_entries(NetworkDomainPermission::Allow) && !constraints.allowed_domains) {
      set_domain_entries(config, {"*"}, NetworkDomainPermission::Allow);
    }
  }

  if (auto st = validate_unix_socket_allowlist(config); !st) return std::move(st).error();

  if (config.credential_broker && !config.mitm) {
    return common::Error("network.credential_broker requires network.mitm = true");
  }

  const auto allowed = config.domain_entries(NetworkDomainPermission::Allow).value_or(std::vector<std::string>{});
  const auto denied = config.domain_entries(NetworkDomainPermission::Deny).value_or(std::vector<std::string>{});

  for (const auto& pattern : denied) {
    if (is_global_wildcard_domain_pattern(pattern)) {
      NetworkProxyConstraintError e{"network.denied_domains", std::string(unicode_space::trim(pattern)),
                                    "exact hosts or scoped wildcards like *.example.com or "
                                    "**.example.com"};
      return common::Error(e.to_string());
    }
  }

  auto deny = compile_domain_matcher(denied, true);
  if (!deny) return std::move(deny).error();
  auto allow = compile_domain_matcher(allowed, false);
  if (!allow) return std::move(allow).error();

  auto hooks = compile_mitm_hooks(config.mitm_hooks, config.mitm);
  if (!hooks) return std::move(hooks).error();

  std::shared_ptr<const MitmState> mitm;
  if (config.mitm) {
    auto built = mitm_builder ? mitm_builder(config.allow_upstream_proxy)
                              : mitm_upstream_root_store(config.allow_upstream_proxy);
    if (!built) return std::move(built).error();
    mitm = std::move(*built);
  }

  ConfigState state;
  state.config = std::move(config);
  state.allow_matcher = std::move(*allow);
  state.deny_matcher = std::move(*deny);
  state.mitm = std::move(mitm);
  state.mitm_hooks = std::move(*hooks);
  return state;
}

}  // namespace quillet::network_proxy
