#pragma once
// The credential broker: real credentials stay with the proxy, children get
// dummies of the same shape, and requests to a credential's own hosts get
// the real value back on the wire. This header holds the broker record and
// the provider interface; the providers live under providers/.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/header_fields.hpp"

namespace quillet::network_proxy {

using EnvMap = std::map<std::string, std::string>;

// The hosts one credential may be sent to; compared with normalised hosts.
struct HostBinding {
  enum class Kind { Host, Hosts, Static };
  Kind kind = Kind::Host;
  std::vector<std::string> hosts;
  std::vector<std::string> suffixes;  // Static only

  static HostBinding host(std::string h) { return {Kind::Host, {std::move(h)}, {}}; }
  bool matches(std::string_view normalized_host) const;
  bool operator==(const HostBinding&) const = default;
};

using HostBindingFn =
    std::function<std::optional<HostBinding>(const EnvMap& env, const std::optional<std::string>& configured_host)>;

struct BrokeredCredentialSpec {
  std::vector<std::string> env_vars;
  std::vector<std::string> host_env_vars;
  HostBindingFn host_binding;
};

// The family prefix and minimum length of a provider's dummies for one real value.
struct DummyShape {
  std::string prefix;
  std::size_t minimum = 0;
};

struct BrokeredCredentialProvider {
  std::string_view name;
  std::vector<BrokeredCredentialSpec> credentials;
  std::function<DummyShape(std::string_view real)> dummy_shape;
  std::function<std::optional<std::string>(const RequestHeaderView& headers, std::string_view dummy,
                                           std::string_view real)>
      translate_request_header;
  std::function<std::optional<std::string>(std::string_view real)> request_header_value;
  std::function<void(RequestHeaderFields& headers, std::string_view value)> insert_request_header;
  bool bindings_use_configured_host = false;

  // A fresh random dummy of the shape this provider gives `real`.
  std::string dummy_value(std::string_view real) const;
};

// The providers in the order the broker walks them: GitHub, then Varnoa.
const std::vector<const BrokeredCredentialProvider*>& brokered_credential_providers();

inline constexpr std::string_view kBrokerActiveVar = "QUILLET_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE";
inline constexpr std::string_view kBrokeredCredentialsVar = "QUILLET_NETWORK_PROXY_BROKERED_CREDENTIALS";

struct BrokeredCredential {
  HostBinding binding;
  std::string env_var;
  std::string real_value;
  std::string dummy;
  const BrokeredCredentialProvider* provider = nullptr;  // compared by identity
};

class CredentialBroker {
 public:
  explicit CredentialBroker(bool enabled) : enabled_(enabled) {}

  void configure(const NetworkProxyConfig& config);
  bool host_requires_mitm(std::string_view host) const;

  // Replaces brokered credentials in a child's environment by dummies and
  // sets the broker markers.
  void virtualize_child_credentials(EnvMap& env) const;
  void virtualize_child_credentials(EnvMap& env, const EnvMap& own_environment) const;
  // Swaps a recognised dummy in `Authorization` for the real value when the
  // credential is bound to `host`.
  void inject_request_credentials(std::string_view host, RequestHeaderFields& headers) const;

  bool enabled() const;
  std::vector<BrokeredCredential> entries() const;  // snapshot, registration order

 private:
  // Called with the write lock held.
  std::string register_brokered_credential(const std::string& name, const BrokeredCredentialProvider* provider,
                                           const HostBinding& binding, const std::string& real) const;

  mutable std::shared_mutex mu_;
  mutable std::vector<BrokeredCredential> credentials_;
  std::optional<std::string> varnoa_api_host_;
  bool enabled_ = false;
};

}  // namespace quillet::network_proxy
