#include "quillet-network-proxy/src/core/providers/varnoa.hpp"

#include <algorithm>

#include "common/url/url.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/core/providers/shared.hpp"

namespace quillet::network_proxy::providers::varnoa {

HostBinding host_binding(const EnvMap& env, const std::optional<std::string>& configured) {
  std::vector<std::string> hosts{std::string(kApiHost)};
  auto add = [&hosts](std::string h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  if (configured) add(*configured);
  if (auto it = env.find("VARNOA_BASE_URL"); it != env.end()) {
    const auto u = url::parse(it->second);
    if (u && u->scheme == "https" && u->username.empty() && u->password.empty() && u->host) {
      add(normalize_host(*u->host));
    }
  }
  if (hosts.size() == 1) return HostBinding::host(std::move(hosts[0]));
  return {HostBinding::Kind::Hosts, std::move(hosts), {}};
}

DummyShape dummy_shape(std::string_view real) {
  if (real.substr(0, kSecretKeyPrefix.size()) == kSecretKeyPrefix) {
    const auto hyphen = real.find('-', kSecretKeyPrefix.size());
    if (hyphen != std::string_view::npos) return {std::string(real.substr(0, hyphen + 1)), 51};
  }
  return {std::string(kSecretKeyPrefix), 51};
}

std::optional<std::string> translate_request_header(const RequestHeaderView& headers, std::string_view dummy,
                                                    std::string_view real) {
  const auto value = first_authorization(headers);
  if (!value || value->find(dummy) == std::string::npos) return std::nullopt;
  return request_header_value(real);
}

const BrokeredCredentialProvider& provider() {
  static const BrokeredCredentialProvider p{
      .name = "varnoa",
      .credentials = {{{"VARNOA_API_KEY"},
                       {"VARNOA_BASE_URL"},
                       [](const EnvMap& env, const std::optional<std::string>& configured)
                           -> std::optional<HostBinding> { return host_binding(env, configured); }}},
      .dummy_shape = dummy_shape,
      .translate_request_header = translate_request_header,
      .request_header_value = request_header_value,
      .insert_request_header = insert_request_header,
      .bindings_use_configured_host = true,
  };
  return p;
}

}  // namespace quillet::network_proxy::providers::varnoa
