#include "credential_broker.hpp"

#include <mutex>

#include "policy.hpp"

namespace quillet::network_proxy {

bool HostBinding::matches(std::string_view host) const {
  for (const auto& h : hosts) {
    if (h == host) return true;
  }
  if (kind == Kind::Static) {
    for (const auto& s : suffixes) {
      if (host.size() >= s.size() && host.substr(host.size() - s.size()) == s) return true;
    }
  }
  return false;
}

void CredentialBroker::configure(const NetworkProxyConfig& config) {
  std::unique_lock lock(mu_);
  if (config.credential_broker != enabled_) {
    enabled_ = config.credential_broker;
    credentials_.clear();
  }
  if (config.varnoa_api_host == varnoa_api_host_) return;
  varnoa_api_host_ = config.varnoa_api_host;
  std::erase_if(credentials_, [](const BrokeredCredential& c) {
    return c.provider && c.provider->bindings_use_configured_host;
  });
}

bool CredentialBroker::host_requires_mitm(std::string_view host) const {
  const std::string normalized = normalize_host(host);
  std::shared_lock lock(mu_);
  if (!enabled_) return false;
  for (const auto& c : credentials_) {
    if (c.binding.matches(normalized)) return true;
  }
  return false;
}

bool CredentialBroker::enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

std::vector<BrokeredCredential> CredentialBroker::entries() const {
  std::shared_lock lock(mu_);
  return credentials_;
}

}  // namespace quillet::network_proxy
