#pragma once
// The builtins of policy files (`prefix_rule`, `network_rule`,
// `host_executable`) and the builder that one evaluation fills.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-execpolicy/src/error.hpp"
#include "quillet-execpolicy/src/rule.hpp"
#include "quillet-execpolicy/src/starlark/eval.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace execpolicy {

// What one `prefix_rule` call leaves for checking its examples later.
struct ExampleCheck {
  std::vector<RulePtr> rules;  // the rules the call created, in creation order
  std::vector<std::vector<std::string>> match_examples;
  std::vector<std::vector<std::string>> not_match_examples;
  std::optional<ErrorLocation> location;
};

struct PolicyBuilder {
  // Lists in creation order; no order over program tokens.
  std::unordered_map<std::string, std::vector<RulePtr>> rules_by_program;
  std::vector<ExampleCheck> example_checks;
  std::vector<NetworkRuleEntry> network_entries;
  // A later declaration for a name replaces the earlier list.
  std::unordered_map<std::string, std::shared_ptr<const std::vector<quillet::AbsolutePathBuf>>> executables;
  // What the declarations above hold, written out, against
  // kMaxDeclarationsSize.
  std::size_t held = 0;
};

// What the declarations of one file may hold together, written out. Each
// rule holds its four parts, its first word's bytes, the rest of its pattern
// again (a word one and its bytes, a list of alternatives one and each
// alternative one and its bytes) and the bytes of its decision and
// justification; each example one, and for each of its words one and its
// bytes; each network rule its four parts and their bytes. One rule shares
// the rest with the others of its declaration, and every call may be handed
// the same long list or text, but whoever reads or prints the declarations
// meets each copy, and an example of one short word takes dozens of bytes
// however few it holds; so a small file of values within their bounds cannot
// declare many times more than they hold. An executable's paths are not
// counted here: a list holds them for one name only (each ends in it), a later
// declaration replaces it, and each path's bytes were paid for in steps.
inline constexpr std::size_t kMaxDeclarationsSize = std::size_t{1} << 17;

// The cell an evaluator's extra slot must hold while policy builtins run.
using PolicyBuilderCell = starlark::ExclusiveCell<PolicyBuilder>;

// The policy builtins, built once on first use.
const starlark::Globals& policy_builtins();

// Evaluates one policy file into a fresh builder. `path` names the source in
// error locations.
common::Result<PolicyBuilder, Error> parse_policy(std::string path, std::string_view source);

// The host of a network rule in the form rules keep it.
common::Result<std::string, Error> normalize_network_rule_host(std::string_view host);

}  // namespace execpolicy
