// execpolicy-check FILE: evaluates one policy file and prints what it
// declares as JSON on standard output, or the error's text on standard error
// with exit status 1. Nothing else in the system evaluates policy files; this
// is how the language is exercised from outside.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log/log.hpp"
#include "quillet-execpolicy/src/parser.hpp"
#include "quillet-execpolicy/src/starlark/syntax.hpp"

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json rule_json(const execpolicy::RulePtr& rule) {
  const auto* prefix = dynamic_cast<const execpolicy::PrefixRule*>(rule.get());
  if (!prefix) return json(rule->debug_string());
  json rest = json::array();
  for (const auto& element : *prefix->pattern.rest) {
    if (const auto* single = std::get_if<execpolicy::Single>(&element))
      rest.push_back(single->token);
    else
      rest.push_back(std::get<execpolicy::Alts>(element).tokens);
  }
  return json{{"first", *prefix->pattern.first},
              {"rest", std::move(rest)},
              {"decision", prefix->decision.text()},
              {"justification", optional_text(prefix->justification)}};
}

json location_json(const std::optional<execpolicy::ErrorLocation>& location) {
  if (!location) return nullptr;
  const auto& r = location->range;
  return json{{"path", location->path},
              {"start", {{"line", r.start.line}, {"column", r.start.column}}},
              {"end", {{"line", r.end.line}, {"column", r.end.column}}}};
}

// Object keys come out sorted, so the output does not depend on the order of
// the builder's hash maps.
json builder_json(const execpolicy::PolicyBuilder& builder) {
  json rules = json::object();
  for (const auto& [program, list] : builder.rules_by_program) {
    json& out = rules[program] = json::array();
    for (const auto& rule : list) out.push_back(rule_json(rule));
  }
  json checks = json::array();
  for (const auto& check : builder.example_checks) {
    json check_rules = json::array();
    for (const auto& rule : check.rules) check_rules.push_back(rule_json(rule));
    checks.push_back({{"rules", std::move(check_rules)},
                      {"match", check.match_examples},
                      {"not_match", check.not_match_examples},
                      {"location", location_json(check.location)}});
  }
  json network = json::array();
  for (const auto& entry : builder.network_entries)
    network.push_back({{"host", entry.host},
                       {"protocol", entry.protocol.text()},
                       {"decision", entry.decision.text()},
                       {"justification", optional_text(entry.justification)}});
  json executables = json::object();
  for (const auto& [name, paths] : builder.executables) {
    json& out = executables[name] = json::array();
    for (const auto& path : *paths) out.push_back(path.str());
  }
  return json{{"rules_by_program", std::move(rules)},
              {"example_checks", std::move(checks)},
              {"network_entries", std::move(network)},
              {"executables", std::move(executables)}};
}

// Reads one byte past what a source may hold, enough for the interpreter to
// refuse a longer one, so that no file (nor an endless one such as
// /dev/zero) is read whole.
bool read_file(const char* path, std::string& out, std::string& error) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  char buffer[8192];
  std::size_t n;
  constexpr std::size_t kEnough = starlark::kMaxSourceSize + 1;
  while (out.size() < kEnough && (n = std::fread(buffer, 1, std::min(sizeof buffer, kEnough - out.size()), f)) > 0)
    out.append(buffer, n);
  bool failed = std::ferror(f);
  int saved = errno;
  std::fclose(f);
  if (failed) error = std::strerror(saved);
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  if (argc != 2) {
    logging::print_line("usage: execpolicy-check FILE");
    return 2;
  }
  std::string source, error;
  if (!read_file(argv[1], source, error)) {
    logging::print_line(std::string("failed to read policy file `") + argv[1] + "`: " + error);
    return 1;
  }
  auto builder = execpolicy::parse_policy(argv[1], source);
  if (!builder) {
    logging::print_line(builder.error().to_string());
    return 1;
  }
  // Every text from the file is valid UTF-8; the file's own name, which
  // locations carry, need not be.
  std::string out = builder_json(*builder).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
