#include "quillet-network-proxy/src/core/credential_broker.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/core/json_object.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/core/providers/github.hpp"
#include "quillet-network-proxy/src/core/providers/shared.hpp"
#include "quillet-network-proxy/src/core/providers/varnoa.hpp"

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
  std::erase_if(credentials_,
                [](const BrokeredCredential& c) { return c.provider && c.provider->bindings_use_configured_host; });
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

namespace quillet::network_proxy {
namespace {

bool same_credential(const BrokeredCredential& a, const BrokeredCredential& b) {
  return a.provider == b.provider && a.real_value == b.real_value;
}

bool value_contains(std::string_view value, std::string_view real) {
  return value == real || (real.size() >= 16 && value.find(real) != std::string_view::npos);
}

void replace_all(std::string& value, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  std::string out;
  while (true) {
    const auto hit = value.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(value, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(value, pos, std::string::npos);
  value = std::move(out);
}

// How many shape-preserving dummies are drawn before giving up on the shape.
constexpr int kShapedDummyAttempts = 8;

}  // namespace

std::string BrokeredCredentialProvider::dummy_value(std::string_view real) const {
  const DummyShape shape = dummy_shape(real);
  return providers::make_dummy_credential(real, shape.prefix, shape.minimum);
}

const std::vector<const BrokeredCredentialProvider*>& brokered_credential_providers() {
  static const std::vector<const BrokeredCredentialProvider*> list{&providers::github::provider(),
                                                                   &providers::varnoa::provider()};
  return list;
}

std::string CredentialBroker::register_brokered_credential(const std::string& name,
                                                           const BrokeredCredentialProvider* provider,
                                                           const HostBinding& binding, const std::string& real) const {
  for (const auto& c : credentials_) {
    if (c.env_var == name && c.provider == provider && c.binding == binding && c.real_value == real) { return c.dummy; }
  }
  auto fresh = [&](const std::string& d) {
    if (d == real) return false;
    for (const auto& c : credentials_) {
      if (c.dummy == d) return false;
    }
    return true;
  };
  std::string dummy = provider->dummy_value(real);
  for (int attempt = 1; !fresh(dummy) && attempt < kShapedDummyAttempts; ++attempt) {
    dummy = provider->dummy_value(real);
  }
  if (!fresh(dummy)) {
    // The real value leaves (almost) no position to randomise, e.g. a known
    // prefix followed only by separators, so the shape cannot give a fresh
    // dummy. Drop the separators and grow the random part one character per
    // try: once longer than the real value and every dummy, it must be fresh.
    const DummyShape shape = provider->dummy_shape(real);
    std::size_t minimum = std::max(real.size(), shape.minimum);
    do { dummy = providers::make_dummy_credential(real, shape.prefix, ++minimum, false); } while (!fresh(dummy));
  }
  credentials_.push_back({binding, name, real, dummy, provider});
  return dummy;
}

void CredentialBroker::virtualize_child_credentials(EnvMap& env) const {
  EnvMap own;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    own[std::string(name)] = std::string(value);
  }
  virtualize_child_credentials(env, own);
}

void CredentialBroker::virtualize_child_credentials(EnvMap& env, const EnvMap& own) const {
  const auto& providers = brokered_credential_providers();
  auto is_dummy = [this](std::string_view v) {
    return std::any_of(credentials_.begin(), credentials_.end(), [&](const auto& c) { return c.dummy == v; });
  };

  // First pass: real values of the proxy's own environment that the child
  // carries somewhere other than in their own variable.
  {
    std::unique_lock lock(mu_);
    if (enabled_ && !own.empty()) {
      for (const auto* provider : providers) {
        for (const auto& group : provider->credentials) {
          const auto binding = group.host_binding(env, varnoa_api_host_);
          if (!binding) continue;
          for (const auto& name : group.env_vars) {
            const auto it = own.find(name);
            if (it == own.end()) continue;
            const std::string real(unicode_space::trim(it->second));
            if (real.empty() || is_dummy(real) || !provider->request_header_value(real)) continue;
            if (auto own_var = env.find(name); own_var != env.end() && own_var->second == real) continue;
            const bool carried =
                std::any_of(env.begin(), env.end(), [&](const auto& kv) { return value_contains(kv.second, real); });
            if (carried) register_brokered_credential(name, provider, *binding, real);
          }
        }
      }
    }
  }

  std::unique_lock lock(mu_);
  if (!enabled_) {
    env.erase(std::string(kBrokerActiveVar));
    env.erase(std::string(kBrokeredCredentialsVar));
    return;
  }
  env[std::string(kBrokerActiveVar)] = "1";

  // Second pass: the named credential variables of the child.
  for (const auto* provider : providers) {
    for (const auto& group : provider->credentials) {
      const auto binding = group.host_binding(env, varnoa_api_host_);
      if (!binding || env.empty()) continue;
      for (const auto& name : group.env_vars) {
        const auto it = env.find(name);
        if (it == env.end()) continue;
        const std::string real(unicode_space::trim(it->second));
        if (!real.empty() && !is_dummy(real) && provider->request_header_value(real)) {
          it->second = register_brokered_credential(name, provider, *binding, real);
          continue;
        }
        // A dummy that a sibling variable of the same group was given: this
        // variable gets its own dummy for the same real value, when one exists.
        const BrokeredCredential* x = nullptr;
        for (const auto& c : credentials_) {
          if (c.dummy == it->second && c.provider == provider && c.binding == *binding && c.env_var != name) {
            x = &c;
            break;
          }
        }
        if (!x) continue;
        const std::string x_real = x->real_value;
        const bool has_own = std::any_of(credentials_.begin(), credentials_.end(), [&](const auto& c) {
          return c.env_var == name && c.provider == provider && c.binding == *binding && c.real_value == x_real;
        });
        if (has_own) it->second = register_brokered_credential(name, provider, *binding, x_real);
      }
    }
  }

  // Replacement pass: longest real values first, so a value that contains
  // another is replaced whole.
  struct Keyed {
    std::size_t length;
    bool own_variable_holds_dummy;
    bool binding_current;
    const BrokeredCredential* entry;
  };
  std::vector<Keyed> order;
  for (const auto& c : credentials_) {
    const auto var = env.find(c.env_var);
    bool current = false;
    for (const auto& group : c.provider->credentials) {
      if (group.host_env_vars.empty()) continue;
      const auto b = group.host_binding(env, varnoa_api_host_);
      if (b && *b == c.binding) current = true;
    }
    order.push_back({c.real_value.size(), var != env.end() && var->second == c.dummy, current, &c});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.length, a.own_variable_holds_dummy, a.binding_current) >
           std::tie(b.length, b.own_variable_holds_dummy, b.binding_current);
  });
  for (auto& [name, value] : env) {
    for (const auto& k : order) {
      const auto& c = *k.entry;
      if (value == c.real_value) {
        value = c.dummy;
      } else if (c.real_value.size() >= 16 && value.find(c.real_value) != std::string::npos) {
        replace_all(value, c.real_value, c.dummy);
      }
    }
  }

  // The list of brokered variables the child can see.
  std::string list = "[";
  bool first = true;
  for (const auto* provider : providers) {
    for (const auto& group : provider->credentials) {
      for (const auto& name : group.env_vars) {
        const auto it = env.find(name);
        if (it == env.end()) continue;
        const bool brokered = std::any_of(credentials_.begin(), credentials_.end(),
                                          [&](const auto& c) { return c.env_var == name && c.dummy == it->second; });
        if (!brokered) continue;
        if (!first) list += ',';
        first = false;
        list += '[';
        append_json_string(list, name);
        list += ',';
        append_json_string(list, it->second);
        list += ']';
      }
    }
  }
  list += ']';
  env[std::string(kBrokeredCredentialsVar)] = std::move(list);
}

void CredentialBroker::inject_request_credentials(std::string_view host, RequestHeaderFields& headers) const {
  const std::string h = normalize_host(host);
  std::shared_lock lock(mu_);
  if (!enabled_) return;
  const auto& list = credentials_;
  // The real value of entry `a` when the request carries a dummy of the same
  // credential bound to this host.
  auto translation = [&](const BrokeredCredential& a) -> std::optional<std::string> {
    for (const auto& b : list) {
      if (!same_credential(a, b) || !b.binding.matches(h)) continue;
      if (auto v = a.provider->translate_request_header(headers, b.dummy, a.real_value)) return v;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    if (!a.binding.matches(h)) continue;
    auto candidate = translation(a);
    if (!candidate) continue;
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const auto& c = list[j];
      if (!c.binding.matches(h) || !translation(c)) continue;
      // Dummies of two different credentials: no way to tell which is meant.
      if (!same_credential(a, c)) return;
    }
    a.provider->insert_request_header(headers, *candidate);
    return;
  }
}

}  // namespace quillet::network_proxy
