#include "quillet-network-proxy/src/core/providers/github.hpp"

#include "common/text/base64.hpp"
#include "common/text/unicode_space.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/core/providers/shared.hpp"

namespace quillet::network_proxy::providers::github {
namespace {

// Classic personal access, OAuth access, user-to-server, server-to-server
// and refresh tokens, in that order.
constexpr std::string_view kTokenPrefixes[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

HostBinding fixed_binding() {
  return {HostBinding::Kind::Static,
          {std::string(kApiHost), std::string(kWebHost), std::string(kUploadsHost)},
          {std::string(kEnterpriseSuffix)}};
}

std::optional<HostBinding> github_enterprise_binding(const EnvMap& env, const std::optional<std::string>&) {
  auto it = env.find("GH_HOST");
  if (it == env.end()) return std::nullopt;
  std::string host = normalize_host(it->second);
  if (host.empty()) return std::nullopt;
  if (host == kWebHost || host == kApiHost || host == kUploadsHost || ends_with(host, kEnterpriseSuffix)) {
    return std::nullopt;
  }
  return HostBinding::host(std::move(host));
}

DummyShape dummy_shape(std::string_view real) {
  if (real.size() >= kFineGrainedPrefix.size() && real.substr(0, kFineGrainedPrefix.size()) == kFineGrainedPrefix) {
    return {std::string(kFineGrainedPrefix), 40};
  }
  if (real.size() < 4) return {std::string(kClassicPrefix), 40};
  for (auto p : kTokenPrefixes) {
    if (real.substr(0, p.size()) == p) return {std::string(p), 40};
  }
  return {std::string(kClassicPrefix), 40};
}

std::optional<std::string> translate_request_header(const RequestHeaderView& headers, std::string_view dummy,
                                                    std::string_view real) {
  const auto value = first_authorization(headers);
  if (!value) return std::nullopt;
  const auto space = value->find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::string_view scheme = std::string_view(*value).substr(0, space);
  const std::string_view credentials = unicode_space::trim(std::string_view(*value).substr(space + 1));
  std::string result;
  if (iequals(scheme, "bearer") || iequals(scheme, "token")) {
    if (credentials != dummy) return std::nullopt;
    result = std::string(scheme) + " " + std::string(real);
  } else if (iequals(scheme, "basic")) {
    const auto decoded = base64::decode_strict(credentials);
    if (!decoded) return std::nullopt;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    const std::string_view password = std::string_view(*decoded).substr(colon + 1);
    std::string replaced;
    if (user == dummy) {
      replaced = std::string(real) + ":" + std::string(password);
    } else if (password == dummy) {
      replaced = std::string(user) + ":" + std::string(real);
    } else {
      return std::nullopt;
    }
    result = std::string(scheme) + " " + base64::encode(replaced);
  } else {
    return std::nullopt;
  }
  if (has_control_characters(result)) return std::nullopt;
  return result;
}

const BrokeredCredentialProvider& provider() {
  static const BrokeredCredentialProvider p{
      .name = "github",
      .credentials =
          {
              {{"GH_TOKEN", "GITHUB_TOKEN"},
               {},
               [](const EnvMap&, const std::optional<std::string>&) -> std::optional<HostBinding> {
                 return fixed_binding();
               }},
              {{"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"}, {"GH_HOST"}, github_enterprise_binding},
          },
      .dummy_shape = dummy_shape,
      .translate_request_header = translate_request_header,
      .request_header_value = request_header_value,
      .insert_request_header = insert_request_header,
      .bindings_use_configured_host = false,
  };
  return p;
}

}  // namespace quillet::network_proxy::providers::github
