#pragma once
// GitHub tokens: GH_TOKEN and GITHUB_TOKEN for github.com and GitHub
// Enterprise Cloud, GH_ENTERPRISE_TOKEN and GITHUB_ENTERPRISE_TOKEN for the
// server named by GH_HOST.

#include "quillet-network-proxy/src/core/credential_broker.hpp"

namespace quillet::network_proxy::providers::github {

inline constexpr std::string_view kApiHost = "api.github.com";
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kUploadsHost = "uploads.github.com";
inline constexpr std::string_view kEnterpriseSuffix = ".ghe.com";

inline constexpr std::string_view kFineGrainedPrefix = "github_pat_";
inline constexpr std::string_view kClassicPrefix = "ghp_";

const BrokeredCredentialProvider& provider();

HostBinding fixed_binding();
std::optional<HostBinding> github_enterprise_binding(const EnvMap& env, const std::optional<std::string>& configured);
DummyShape dummy_shape(std::string_view real);
std::optional<std::string> translate_request_header(const RequestHeaderView& headers, std::string_view dummy,
                                                    std::string_view real);

}  // namespace quillet::network_proxy::providers::github
