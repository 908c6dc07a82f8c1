#include "quillet-execpolicy/src/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "quillet-execpolicy/src/shell_words.hpp"

namespace execpolicy {
namespace {

using starlark::Arguments;
using starlark::Evaluator;
using starlark::Param;
using starlark::Value;
using NativeResult = common::Result<Value, starlark::Error>;

// A builtin's failure reaches the interpreter as its error, with the rule
// error itself kept as the cause.
starlark::Error to_interpreter(Error e) {
  std::string text = e.to_string();
  return starlark::Error::native(std::move(text), std::any(std::move(e)));
}

[[noreturn]] void abort_with(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

PolicyBuilderCell& policy_builder(Evaluator& eval) {
  if (eval.extra.empty()) abort_with("policy_builder requires Evaluator.extra to be populated");
  auto* cell = eval.extra.get<PolicyBuilderCell>();
  if (!cell) abort_with("Evaluator.extra must contain a PolicyBuilder");
  return *cell;
}

Error invalid_rule(std::string text) { return Error(Error::InvalidRule{std::move(text)}); }
Error invalid_pattern(std::string text) { return Error(Error::InvalidPattern{std::move(text)}); }
Error invalid_example(std::string text) { return Error(Error::InvalidExample{std::move(text)}); }

common::Result<std::optional<std::string>, Error> justification_of(const std::optional<Value>& arg) {
  if (!arg) return std::optional<std::string>();
  const std::string& text = arg->as_string();
  if (unicode_space::trim(text).empty()) return invalid_rule("justification cannot be empty");
  return std::optional<std::string>(text);
}

common::Result<PatternElement, Error> pattern_element(const Value& v) {
  if (v.is_string()) return PatternElement(Single{v.as_string()});
  if (!v.is_list())
    return invalid_pattern(fmt::format("pattern element must be a string or list of strings (got {})", v.type_name()));
  const auto& items = v.items();
  if (items.empty()) return invalid_pattern("pattern alternatives cannot be empty");
  std::vector<std::string> alternatives;
  for (const auto& item : items) {
    if (!item.is_string())
      return invalid_pattern(fmt::format("pattern alternative must be a string (got {})", item.type_name()));
    alternatives.push_back(item.as_string());
  }
  if (alternatives.size() == 1) return PatternElement(Single{std::move(alternatives.front())});
  return PatternElement(Alts{std::move(alternatives)});
}

common::Result<std::vector<std::string>, Error> example(const Value& v) {
  if (v.is_string()) {
    auto words = split_shell_words(v.as_string());
    if (!words) return invalid_example("example string has invalid shell syntax");
    if (words->empty()) return invalid_example("example cannot be an empty string");
    return std::move(*words);
  }
  if (!v.is_list())
    return invalid_example(fmt::format("example must be a string or list of strings (got {})", v.type_name()));
  const auto& items = v.items();
  if (items.empty()) return invalid_example("example cannot be an empty list");
  std::vector<std::string> tokens;
  for (const auto& item : items) {
    if (!item.is_string())
      return invalid_example(fmt::format("example tokens must be strings (got {})", item.type_name()));
    tokens.push_back(item.as_string());
  }
  return tokens;
}

common::Result<std::vector<std::vector<std::string>>, Error> examples(const std::optional<Value>& arg) {
  std::vector<std::vector<std::string>> out;
  if (!arg) return out;
  for (const auto& item : arg->items()) {
    auto tokens = example(item);
    if (!tokens) return std::move(tokens).error();
    out.push_back(std::move(*tokens));
  }
  return out;
}

// Adds what one declaration holds, written out, to what the file's hold
// together: past the bound, nothing of it is kept.
common::Result<void, starlark::Error> hold(PolicyBuilder& builder, std::size_t size) {
  if (size > kMaxDeclarationsSize - builder.held)
    return starlark::Error(
        starlark::Error::Kind::Value,
        fmt::format("declarations too large ({} bytes or items; the declarations of a file hold at most {})",
                    builder.held + size, kMaxDeclarationsSize));
  builder.held += size;
  return {};
}

std::size_t words_size(const std::vector<std::string>& words) {
  std::size_t size = 0;
  for (const auto& word : words) size += 1 + word.size();
  return size;
}

std::size_t examples_size(const std::vector<std::vector<std::string>>& examples) {
  std::size_t size = 0;
  for (const auto& words : examples) size += 1 + words_size(words);
  return size;
}

std::optional<ErrorLocation> call_location(const Evaluator& eval) {
  auto site = eval.call_site();
  if (!site) return std::nullopt;
  const auto& s = site->span;
  return ErrorLocation{site->path, TextRange{TextPosition{s.begin.line + 1, s.begin.column + 1},
                                             TextPosition{s.end.line + 1, s.end.column + 1}}};
}

// pattern, decision, match, not_match, justification
NativeResult prefix_rule(Evaluator& eval, const Arguments& args) {
  Decision decision = Decision::Allow;
  if (args[1]) {
    auto parsed = Decision::parse(args[1]->as_string());
    if (!parsed) return to_interpreter(std::move(parsed).error());
    decision = *parsed;
  }
  auto justification = justification_of(args[4]);
  if (!justification) return to_interpreter(std::move(justification).error());

  std::vector<PatternElement> elements;
  for (const auto& item : args[0]->items()) {
    auto element = pattern_element(item);
    if (!element) return to_interpreter(std::move(element).error());
    elements.push_back(std::move(*element));
  }
  if (elements.empty()) return to_interpreter(invalid_pattern("pattern cannot be empty"));

  auto match = examples(args[2]);
  if (!match) return to_interpreter(std::move(match).error());
  auto not_match = examples(args[3]);
  if (!not_match) return to_interpreter(std::move(not_match).error());

  // Each alternative of the first word is a rule of its own holding the
  // rest again: a few values within their bound, multiplied, would declare
  // far more than any of them.
  std::size_t rest_size = 0;
  for (auto it = elements.begin() + 1; it != elements.end(); ++it) {
    if (const auto* single = std::get_if<Single>(&*it))
      rest_size += 1 + single->token.size();
    else
      for (const auto& token : std::get<Alts>(*it).tokens) rest_size += 1 + token.size();
  }
  const std::size_t alternatives =
      std::holds_alternative<Single>(elements.front()) ? 1 : std::get<Alts>(elements.front()).tokens.size();
  if (auto r = eval.charge_call(alternatives * (1 + rest_size)); !r) return std::move(r).error();

  // The steps bound what one call makes; what the declarations hold is
  // bounded over the whole file, before any of this call's is made.
  std::size_t lists_of_alternatives = 0;
  for (auto it = elements.begin() + 1; it != elements.end(); ++it)
    lists_of_alternatives += std::holds_alternative<Alts>(*it);
  const std::size_t rule_fixed =
      4 + rest_size + lists_of_alternatives + decision.text().size() + (*justification ? (*justification)->size() : 0);
  std::size_t made = alternatives * rule_fixed;
  if (const auto* single = std::get_if<Single>(&elements.front()))
    made += single->token.size();
  else
    for (const auto& token : std::get<Alts>(elements.front()).tokens) made += token.size();

  std::optional<ErrorLocation> location = call_location(eval);
  auto builder = policy_builder(eval).borrow_mut();
  made += examples_size(*match) + examples_size(*not_match);
  if (auto held = hold(*builder, made); !held) return std::move(held).error();

  auto rest = std::make_shared<const std::vector<PatternElement>>(elements.begin() + 1, elements.end());
  std::vector<std::string> firsts;
  if (const auto* single = std::get_if<Single>(&elements.front()))
    firsts.push_back(single->token);
  else
    firsts = std::get<Alts>(elements.front()).tokens;
  std::vector<RulePtr> rules;
  for (auto& first : firsts) {
    PrefixPattern pattern{std::make_shared<const std::string>(std::move(first)), rest};
    rules.push_back(std::make_shared<const PrefixRule>(std::move(pattern), decision, *justification));
  }

  builder->example_checks.push_back(ExampleCheck{rules, std::move(*match), std::move(*not_match), std::move(location)});
  for (const auto& rule : rules) builder->rules_by_program[rule->first_token()].push_back(rule);
  return Value();
}

// host, protocol, decision, justification
NativeResult network_rule(Evaluator& eval, const Arguments& args) {
  auto protocol = NetworkRuleProtocol::parse(args[1]->as_string());
  if (!protocol) return to_interpreter(std::move(protocol).error());
  const std::string& decision_text = args[2]->as_string();
  Decision decision = Decision::Forbidden;
  if (decision_text != "deny") {
    auto parsed = Decision::parse(decision_text);
    if (!parsed) return to_interpreter(std::move(parsed).error());
    decision = *parsed;
  }
  auto justification = justification_of(args[3]);
  if (!justification) return to_interpreter(std::move(justification).error());

  auto builder = policy_builder(eval).borrow_mut();
  auto host = normalize_network_rule_host(args[0]->as_string());
  if (!host) return to_interpreter(std::move(host).error());
  const std::size_t size = 4 + host->size() + protocol->text().size() + decision.text().size() +
                           (*justification ? (*justification)->size() : 0);
  if (auto held = hold(*builder, size); !held) return std::move(held).error();
  builder->network_entries.push_back(
      NetworkRuleEntry{std::move(*host), *protocol, decision, std::move(*justification)});
  return Value();
}

bool is_bare_name(std::string_view name) {
  auto components = quillet::path_components(name);
  return components.size() == 1 && components[0] != "/" && components[0] != "." && components[0] != ".." &&
         components[0] == name;
}

// name, paths
NativeResult host_executable(Evaluator& eval, const Arguments& args) {
  const std::string& name = args[0]->as_string();
  if (name.empty()) return to_interpreter(invalid_rule("host_executable name cannot be empty"));
  if (!is_bare_name(name))
    return to_interpreter(
        invalid_rule(fmt::format("host_executable name must be a bare executable name (got {})", name)));

  std::vector<quillet::AbsolutePathBuf> accepted;
  // Looked up, not searched for along those kept: the paths may be as many
  // as a value holds.
  std::unordered_set<std::string> seen;
  for (const auto& item : args[1]->items()) {
    if (!item.is_string())
      return to_interpreter(
          invalid_rule(fmt::format("host_executable paths must be strings (got {})", item.type_name())));
    const std::string& raw = item.as_string();
    if (raw.empty() || raw.front() != '/')
      return to_interpreter(invalid_rule(fmt::format("host_executable paths must be absolute (got {})", raw)));
    auto path = quillet::AbsolutePathBuf::try_from(raw);
    if (!path)
      return to_interpreter(invalid_rule(fmt::format("invalid absolute path `{}`: {}", raw, path.error().message())));
    auto components = quillet::path_components(path->str());
    std::string_view last = components.empty() ? std::string_view() : components.back();
    bool normal = !last.empty() && last != "/" && last != "." && last != "..";
    if (!normal || !utf8::valid(last) || last != name)
      return to_interpreter(invalid_rule(fmt::format("host_executable path `{}` must have basename `{}`", raw, name)));
    if (seen.insert(path->str()).second) accepted.push_back(std::move(*path));
  }

  auto builder = policy_builder(eval).borrow_mut();
  builder->executables[name] = std::make_shared<const std::vector<quillet::AbsolutePathBuf>>(std::move(accepted));
  return Value();
}

starlark::Globals make_policy_builtins() {
  using T = Param::Type;
  starlark::Globals g;
  g.add_function({"prefix_rule",
                  {{"pattern", true, T::List},
                   {"decision", false, T::String},
                   {"match", false, T::List},
                   {"not_match", false, T::List},
                   {"justification", false, T::String}},
                  prefix_rule});
  g.add_function({"network_rule",
                  {{"host", true, T::String},
                   {"protocol", true, T::String},
                   {"decision", true, T::String},
                   {"justification", false, T::String}},
                  network_rule});
  g.add_function({"host_executable", {{"name", true, T::String}, {"paths", true, T::List}}, host_executable});
  return g;
}

}  // namespace

const starlark::Globals& policy_builtins() {
  static const starlark::Globals globals = make_policy_builtins();
  return globals;
}

common::Result<std::string, Error> normalize_network_rule_host(std::string_view host) {
  std::string_view text = unicode_space::trim(host);
  if (text.empty()) return invalid_rule("network_rule host cannot be empty");
  if (text.find_first_of("/?#") != std::string_view::npos)  // "://" included
    return invalid_rule("network_rule host must be a hostname or IP literal (without scheme or path)");

  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view candidate = text;
  if (text.front() == '[') {
    std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return invalid_rule("network_rule host has an invalid bracketed IPv6 literal");
    std::string_view suffix = text.substr(close + 1);
    if (!suffix.empty() && !(suffix.front() == ':' && all_digits(suffix.substr(1))))
      return invalid_rule(fmt::format("network_rule host contains an unsupported suffix: {}", host));
    candidate = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    std::size_t colon = text.find(':');
    if (colon > 0 && all_digits(text.substr(colon + 1))) candidate = text.substr(0, colon);
  }

  while (!candidate.empty() && candidate.back() == '.') candidate.remove_suffix(1);
  candidate = unicode_space::trim(candidate);
  if (candidate.empty()) return invalid_rule("network_rule host cannot be empty");

  std::string normalized(candidate);
  for (char& c : normalized)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (normalized.find('*') != std::string::npos)
    return invalid_rule("network_rule host must be a specific host; wildcards are not allowed");
  if (unicode_space::contains(normalized)) return invalid_rule("network_rule host cannot contain whitespace");
  return normalized;
}

common::Result<PolicyBuilder, Error> parse_policy(std::string path, std::string_view source) {
  auto module = starlark::parse(std::move(path), source);
  if (!module) return Error(Error::Starlark{std::move(module).error()});
  PolicyBuilderCell cell;
  Evaluator eval(policy_builtins());
  eval.extra.set(&cell);
  if (auto done = eval.eval_module(*module); !done) return Error(Error::Starlark{std::move(done).error()});
  return std::move(cell).into_inner();
}

}  // namespace execpolicy
