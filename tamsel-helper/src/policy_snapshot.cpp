#include "tamsel-helper/src/policy_snapshot.hpp"

#include "common/json/decode.hpp"

namespace tamsel_helper {
namespace {

using json::Presence;
using json::Record;
using json::Value;
namespace decode = json::decode;

json::Result<SandboxNetworkPolicyDecision> read_decision(const Value& v) {
  auto i = decode::unit_variant(v, {"allow", "deny", "prompt"});
  if (!i) return std::move(i).error();
  return static_cast<SandboxNetworkPolicyDecision>(*i);
}

json::Result<SandboxNetworkPolicyScope> read_scope(const Value& v) {
  auto i = decode::unit_variant(v, {"exec", "turn", "session", "global"});
  if (!i) return std::move(i).error();
  return static_cast<SandboxNetworkPolicyScope>(*i);
}

json::Result<std::optional<std::string>> optional_string(const Value& v) {
  return decode::optional<std::string>(v, decode::string);
}

json::Result<SandboxNetworkPolicyMatch> read_match(const Value& v) {
  SandboxNetworkPolicyMatch m;
  Record r("struct SandboxNetworkPolicyMatch");
  // Optional as members; as elements all three must be there.
  r.field("host", Presence::Option, m.host, optional_string)
      .field("protocol", Presence::Option, m.protocol, optional_string)
      .field("port", Presence::Option, m.port, optional_string);
  if (auto s = r.read(v); !s) return std::move(s).error();
  return m;
}

json::Result<SandboxNetworkPolicyRule> read_rule(const Value& v) {
  SandboxNetworkPolicyRule rule;
  Record r("struct SandboxNetworkPolicyRule");
  r.field("id", Presence::Required, rule.id, decode::string)
      .field("scope", Presence::Required, rule.scope, read_scope)
      .field("match", Presence::Required, rule.match, read_match)
      .field("decision", Presence::Required, rule.decision, read_decision)
      .field("specificity", Presence::Required, rule.specificity, decode::i64)
      .field("createdAt", Presence::Required, rule.created_at, decode::i64);
  if (auto s = r.read(v); !s) return std::move(s).error();
  return rule;
}

json::Result<std::vector<SandboxNetworkPolicyRule>> read_rules(const Value& v) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::vector<SandboxNetworkPolicyRule> rules;
  for (const auto& item : v.items) {
    auto rule = read_rule(item);
    if (!rule) return std::move(rule).error();
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

json::Result<SandboxNetworkPolicySnapshot> read_policy_snapshot(const Value& v) {
  SandboxNetworkPolicySnapshot snapshot;
  Record r("struct SandboxNetworkPolicySnapshot");
  r.field("defaultDecision", Presence::Required, snapshot.default_decision, read_decision)
      .field("rules", Presence::Required, snapshot.rules, read_rules);
  if (auto s = r.read(v); !s) return std::move(s).error();
  return snapshot;
}

}  // namespace tamsel_helper
