#pragma once
// The syntax of policy files: a sequence of top-level statements, each an
// expression or an assignment to a name, over literals, names, list and
// tuple displays, calls with positional and keyword arguments, and `+`.
// Every node carries the span of its text, so errors and native functions
// can point at the call they come from.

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

struct Expr {
  enum class Kind { Literal, Name, List, Tuple, Add, Call };
  Kind kind;
  Span span;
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

// `path` names the source in locations. The source must be valid UTF-8.
common::Result<AstModule, Error> parse(std::string path, std::string_view source);

}  // namespace starlark
