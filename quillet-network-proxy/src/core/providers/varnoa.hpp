#pragma once
// Varnoa API keys: VARNOA_API_KEY for the Varnoa API host, the configured
// Varnoa host and the HTTPS host of VARNOA_BASE_URL.

#include "quillet-network-proxy/src/core/credential_broker.hpp"

namespace quillet::network_proxy::providers::varnoa {

inline constexpr std::string_view kApiHost = "api.varnoa.com";
inline constexpr std::string_view kSecretKeyPrefix = "sk-";

const BrokeredCredentialProvider& provider();

HostBinding host_binding(const EnvMap& env, const std::optional<std::string>& configured);
DummyShape dummy_shape(std::string_view real);
std::optional<std::string> translate_request_header(const RequestHeaderView& headers, std::string_view dummy,
                                                    std::string_view real);

}  // namespace quillet::network_proxy::providers::varnoa
