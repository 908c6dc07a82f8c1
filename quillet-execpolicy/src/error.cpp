#include "quillet-execpolicy/src/error.hpp"

#include <fmt/format.h>

#include "common/json/error.hpp"

namespace execpolicy {

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json::quote_debug(items[i]);
  }
  return out + "]";
}

namespace {

struct Display {
  std::string operator()(const Error::InvalidDecision& e) const { return "invalid decision: " + e.text; }
  std::string operator()(const Error::InvalidPattern& e) const { return "invalid pattern element: " + e.text; }
  std::string operator()(const Error::InvalidExample& e) const { return "invalid example: " + e.text; }
  std::string operator()(const Error::InvalidRule& e) const { return "invalid rule: " + e.text; }
  std::string operator()(const Error::ExampleDidNotMatch& e) const {
    return fmt::format("expected every example to match at least one rule. rules: {}; unmatched examples: {}",
                       debug_list(e.rules), debug_list(e.examples));
  }
  std::string operator()(const Error::ExampleDidMatch& e) const {
    return fmt::format("expected example to not match rule `{}`: {}", e.rule, e.example);
  }
  std::string operator()(const Error::Starlark& e) const { return "starlark error: " + e.error.to_string(); }
};

std::string debug_location(const std::optional<ErrorLocation>& l) {
  if (!l) return "None";
  return fmt::format(
      "Some(ErrorLocation {{ path: {}, range: TextRange {{ start: TextPosition {{ line: {}, column: {} }}, "
      "end: TextPosition {{ line: {}, column: {} }} }} }})",
      json::quote_debug(l->path), l->range.start.line, l->range.start.column, l->range.end.line, l->range.end.column);
}

struct Debug {
  std::string operator()(const Error::InvalidDecision& e) const {
    return "InvalidDecision(" + json::quote_debug(e.text) + ")";
  }
  std::string operator()(const Error::InvalidPattern& e) const {
    return "InvalidPattern(" + json::quote_debug(e.text) + ")";
  }
  std::string operator()(const Error::InvalidExample& e) const {
    return "InvalidExample(" + json::quote_debug(e.text) + ")";
  }
  std::string operator()(const Error::InvalidRule& e) const { return "InvalidRule(" + json::quote_debug(e.text) + ")"; }
  std::string operator()(const Error::ExampleDidNotMatch& e) const {
    return fmt::format("ExampleDidNotMatch {{ rules: {}, examples: {}, location: {} }}", debug_list(e.rules),
                       debug_list(e.examples), debug_location(e.location));
  }
  std::string operator()(const Error::ExampleDidMatch& e) const {
    return fmt::format("ExampleDidMatch {{ rule: {}, example: {}, location: {} }}", json::quote_debug(e.rule),
                       json::quote_debug(e.example), debug_location(e.location));
  }
  std::string operator()(const Error::Starlark& e) const {
    return "Starlark(" + json::quote_debug(e.error.to_string()) + ")";
  }
};

}  // namespace

std::string Error::to_string() const { return std::visit(Display{}, v_); }
std::string Error::debug_string() const { return std::visit(Debug{}, v_); }

}  // namespace execpolicy
