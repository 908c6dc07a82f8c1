#pragma once
// The syntax of policy files: a sequence of top-level statements, each an
// expression or an assignment to a name, over literals, names, list and
// tuple displays, calls with positional and keyword arguments, and `+`.
// Every node carries the span of its text, so errors and native functions
// can point at the call they come from.
//
// Whatever walks a tree (resolving names, evaluating, destroying it) recurses
// once per level, so the parser refuses any tree higher than
// kMaxExpressionHeight however the levels are written: brackets inside
// brackets, calls on calls (`f()()()`), or both mixed (`[[x]()()]()()`). A
// `+` chain keeps its operands side by side, one level however long it is.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-execpolicy/src/starlark/error.hpp"
#include "quillet-execpolicy/src/starlark/value.hpp"

namespace starlark {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Argument {
  std::optional<std::string> keyword;
  ExprPtr value;
};

// How many levels of nodes one expression may hold, and how many bytes a
// source may hold: past either, `parse` refuses it.
inline constexpr std::size_t kMaxExpressionHeight = 100;
inline constexpr std::size_t kMaxSourceSize = std::size_t{1} << 20;

struct Expr {
  enum class Kind { Literal, Name, List, Tuple, Add, Call };
  Kind kind;
  Span span;
  std::size_t height = 1;      // levels of nodes from this one down, itself included
  Value literal;               // Literal
  std::string name;            // Name
  std::vector<ExprPtr> items;  // List, Tuple; Add: two or more operands, added left to right
  ExprPtr callee;              // Call
  std::vector<Argument> args;  // Call
};

struct Stmt {
  Span span;
  std::optional<std::string> target;  // set for an assignment
  Span target_span;
  ExprPtr value;
};

struct AstModule {
  std::string path;
  std::vector<Stmt> stmts;
};

// `path` names the source in locations. The source must be valid UTF-8 and
// hold at most kMaxSourceSize bytes.
common::Result<AstModule, Error> parse(std::string path, std::string_view source);

}  // namespace starlark
