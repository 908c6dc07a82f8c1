#include "error.hpp"

#include <fmt/format.h>

namespace execpolicy {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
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
      debug_quote(l->path), l->range.start.line, l->range.start.column, l->range.end.line, l->range.end.column);
}

struct Debug {
  std::string operator()(const Error::InvalidDecision& e) const { return "InvalidDecision(" + debug_quote(e.text) + ")"; }
  std::string operator()(const Error::InvalidPattern& e) const { return "InvalidPattern(" + debug_quote(e.text) + ")"; }
  std::string operator()(const Error::InvalidExample& e) const { return "InvalidExample(" + debug_quote(e.text) + ")"; }
  std::string operator()(const Error::InvalidRule& e) const { return "InvalidRule(" + debug_quote(e.text) + ")"; }
  std::string operator()(const Error::ExampleDidNotMatch& e) const {
    return fmt::format("ExampleDidNotMatch {{ rules: {}, examples: {}, location: {} }}", debug_list(e.rules),
                       debug_list(e.examples), debug_location(e.location));
  }
  std::string operator()(const Error::ExampleDidMatch& e) const {
    return fmt::format("ExampleDidMatch {{ rule: {}, example: {}, location: {} }}", debug_quote(e.rule),
                       debug_quote(e.example), debug_location(e.location));
  }
  std::string operator()(const Error::Starlark& e) const { return "Starlark(" + debug_quote(e.error.to_string()) + ")"; }
};

}  // namespace

std::string Error::to_string() const { return std::visit(Display{}, v_); }
std::string Error::debug_string() const { return std::visit(Debug{}, v_); }

}  // namespace execpolicy
