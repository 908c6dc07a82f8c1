#pragma once
// The reader for Seatbelt profile text: s-expressions with ";" line comments
// and "#| |#" block comments, symbols, numbers (kept as symbols), "..."
// strings with backslash escapes and #"..." regular-expression literals whose
// backslashes are kept for the regex engine.

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace sbpl {

struct Node {
  enum class Kind { List, Symbol, String, Regex };
  Kind kind = Kind::List;
  std::string text;  // symbol, string or regex text
  std::vector<Node> items;
  std::size_t line = 0;  // 1-based, for error messages
};

// All top-level forms of the text.
common::Result<std::vector<Node>> read_all(std::string_view text);

}  // namespace sbpl
