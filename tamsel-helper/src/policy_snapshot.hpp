#pragma once
// The network policy of one sandboxed execution, as the host registers it
// with the egress proxy service: a default decision and rules by scope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.hpp"

namespace tamsel_helper {

enum class SandboxNetworkPolicyDecision { Allow, Deny, Prompt };
enum class SandboxNetworkPolicyScope { Exec, Turn, Session, Global };

struct SandboxNetworkPolicyMatch {
  std::optional<std::string> host;
  std::optional<std::string> protocol;
  std::optional<std::string> port;
  bool operator==(const SandboxNetworkPolicyMatch&) const = default;
};

struct SandboxNetworkPolicyRule {
  std::string id;
  SandboxNetworkPolicyScope scope = SandboxNetworkPolicyScope::Exec;
  SandboxNetworkPolicyMatch match;
  SandboxNetworkPolicyDecision decision = SandboxNetworkPolicyDecision::Deny;
  std::int64_t specificity = 0;
  std::int64_t created_at = 0;
  bool operator==(const SandboxNetworkPolicyRule&) const = default;
};

struct SandboxNetworkPolicySnapshot {
  SandboxNetworkPolicyDecision default_decision = SandboxNetworkPolicyDecision::Deny;
  std::vector<SandboxNetworkPolicyRule> rules;
  bool operator==(const SandboxNetworkPolicySnapshot&) const = default;
};

json::Result<SandboxNetworkPolicySnapshot> read_policy_snapshot(const json::Value& v);

}  // namespace tamsel_helper
