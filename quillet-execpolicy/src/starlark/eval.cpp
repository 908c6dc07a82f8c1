#include "quillet-execpolicy/src/starlark/eval.hpp"

#include <fmt/format.h>

#include <utility>

namespace starlark {

void Globals::add_function(NativeFunction f) {
  std::string name = f.name;
  values_[name] = Value::function(std::make_shared<const NativeFunction>(std::move(f)));
}

const Value* Globals::find(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {

std::string_view type_word(Param::Type type) {
  switch (type) {
    case Param::Type::String: return "string";
    case Param::Type::List: return "list";
    case Param::Type::Any: break;
  }
  return "any";
}

bool fits(const Value& v, Param::Type type) {
  switch (type) {
    case Param::Type::String: return v.is_string();
    case Param::Type::List: return v.is_list();
    case Param::Type::Any: return true;
  }
  return false;
}

// Every name a statement reads must be the module's own (assigned somewhere
// in the file) or one of the globals, before any statement runs.
common::Result<void, Error> resolve(const Expr& e, const std::map<std::string, std::optional<Value>>& module_vars,
                                    const Globals& globals, const std::string& path) {
  if (e.kind == Expr::Kind::Name && !module_vars.contains(e.name) && !globals.find(e.name))
    return Error(Error::Kind::Name, fmt::format("name `{}` is not defined", e.name), Location{path, e.span});
  for (const auto& item : e.items)
    if (auto r = resolve(*item, module_vars, globals, path); !r) return r;
  if (e.callee)
    if (auto r = resolve(*e.callee, module_vars, globals, path); !r) return r;
  for (const auto& arg : e.args)
    if (auto r = resolve(*arg.value, module_vars, globals, path); !r) return r;
  return {};
}

}  // namespace

common::Result<void, Error> Evaluator::eval_module(const AstModule& module) {
  path_ = module.path;
  module_vars_.clear();
  steps_ = 0;
  for (const auto& stmt : module.stmts)
    if (stmt.target) module_vars_[*stmt.target] = std::nullopt;
  for (const auto& stmt : module.stmts)
    if (auto r = resolve(*stmt.value, module_vars_, globals_, path_); !r) return r;

  for (const auto& stmt : module.stmts) {
    auto value = eval(*stmt.value);
    if (!value) return std::move(value).error();
    if (stmt.target) module_vars_[*stmt.target] = std::move(*value);
  }
  return {};
}

namespace {

Error too_large(std::size_t size, const Location& where) {
  return Error(Error::Kind::Value,
               fmt::format("value too large ({} bytes or items; a value holds at most {})", size, kMaxValueSize),
               where);
}

}  // namespace

// Evaluation recurses once for each level of an expression, through eval,
// eval_uncounted and call: what they do besides recursing (checking and
// counting a value, binding a call's arguments, making an error's text) is
// done in functions of their own, so that the frames repeated on the stack
// stay small even where the sanitizers pad every local.
common::Result<Value, Error> Evaluator::eval(const Expr& e) {
  auto v = eval_uncounted(e);
  if (!v) return v;
  if (auto r = count(e, *v); !r) return std::move(r).error();
  return v;
}

common::Result<void, Error> Evaluator::count(const Expr& e, const Value& v) {
  const std::size_t size = v.size();
  if (size > kMaxValueSize) return too_large(size, at(e.span));
  if (v.depth() > kMaxValueDepth)
    return Error(Error::Kind::Value, fmt::format("value nested too deeply (more than {} lists)", kMaxValueDepth),
                 at(e.span));
  return charge(1 + size, e.span);
}

common::Result<void, Error> Evaluator::charge(std::size_t steps, const Span& span) {
  steps_ += steps;
  if (steps_ > kMaxSteps)
    return Error(Error::Kind::Value, fmt::format("evaluation takes too many steps (more than {})", kMaxSteps),
                 at(span));
  return {};
}

common::Result<void, Error> Evaluator::charge_call(std::size_t steps) {
  return charge(steps, call_site_ ? call_site_->span : Span{});
}

common::Result<Value, Error> Evaluator::eval_uncounted(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Literal: return e.literal;
    case Expr::Kind::Name: return lookup(e);
    case Expr::Kind::List:
    case Expr::Kind::Tuple: return sequence(e);
    case Expr::Kind::Add: return sum(e);
    case Expr::Kind::Call: return call(e);
  }
  return unknown(e);
}

common::Result<Value, Error> Evaluator::unknown(const Expr& e) {
  return Error(Error::Kind::Syntax, "unknown expression", at(e.span));
}

common::Result<Value, Error> Evaluator::sequence(const Expr& e) {
  std::vector<Value> items;
  items.reserve(e.items.size());
  for (const auto& item : e.items) {
    auto v = eval(*item);
    if (!v) return v;
    items.push_back(std::move(*v));
  }
  return e.kind == Expr::Kind::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
}

common::Result<Value, Error> Evaluator::sum(const Expr& e) {
  auto sum = eval(*e.items[0]);
  if (!sum) return sum;
  for (std::size_t i = 1; i < e.items.size(); ++i) {
    auto next = eval(*e.items[i]);
    if (!next) return next;
    sum = add(Span{e.span.begin, e.items[i]->span.end}, *sum, *next);
    if (!sum) return sum;
  }
  return sum;
}

common::Result<Value, Error> Evaluator::lookup(const Expr& e) {
  if (auto it = module_vars_.find(e.name); it != module_vars_.end()) {
    if (!it->second)
      return Error(Error::Kind::Name, fmt::format("`{}` is referenced before assignment", e.name), at(e.span));
    return *it->second;
  }
  return *globals_.find(e.name);
}

common::Result<Value, Error> Evaluator::add(const Span& span, const Value& a, const Value& b) {
  using T = Value::Type;
  // Refused before it is made: doubling a value line after line would
  // otherwise reach any memory.
  if (a.type() == b.type() && a.size() + b.size() > kMaxValueSize) return too_large(a.size() + b.size(), at(span));
  // Each `+` of a chain copies what came before it.
  if (auto r = charge(1 + a.size() + b.size(), span); !r) return std::move(r).error();
  if (a.type() == T::Int && b.type() == T::Int) {
    std::int64_t sum;
    if (__builtin_add_overflow(a.as_int(), b.as_int(), &sum))
      return Error(Error::Kind::Value, "integer overflow in `+`", at(span));
    return Value::integer(sum);
  }
  if (a.type() == T::String && b.type() == T::String) return Value::string(a.as_string() + b.as_string());
  if (a.type() == b.type() && (a.type() == T::List || a.type() == T::Tuple)) {
    std::vector<Value> items = a.items();
    items.insert(items.end(), b.items().begin(), b.items().end());
    return a.type() == T::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
  }
  return Error(Error::Kind::Type,
               fmt::format("unsupported operand types for `+`: {} and {}", a.type_name(), b.type_name()), at(span));
}

common::Result<Value, Error> Evaluator::call(const Expr& e) {
  auto callee = eval(*e.callee);
  if (!callee) return callee;
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
  for (const auto& arg : e.args) {
    auto v = eval(*arg.value);
    if (!v) return v;
    if (arg.keyword)
      keywords.emplace_back(*arg.keyword, std::move(*v));
    else
      positional.push_back(std::move(*v));
  }
  return bind_and_call(e, *callee, std::move(positional), std::move(keywords));
}

common::Result<Value, Error> Evaluator::bind_and_call(const Expr& e, const Value& callee, std::vector<Value> positional,
                                                      std::vector<std::pair<std::string, Value>> keywords) {
  if (callee.type() != Value::Type::Function)
    return Error(Error::Kind::Type, fmt::format("a value of type {} is not callable", callee.type_name()), at(e.span));
  const NativeFunction& f = callee.as_function();
  auto fail = [&](Error::Kind kind, std::string message) {
    return Error(kind, fmt::format("{}(): {}", f.name, message), at(e.span));
  };

  Arguments args(f.params.size());
  if (positional.size() > f.params.size())
    return fail(Error::Kind::Binding, fmt::format("accepts at most {} positional argument{} ({} given)",
                                                  f.params.size(), f.params.size() == 1 ? "" : "s", positional.size()));
  for (std::size_t i = 0; i < positional.size(); ++i) args[i] = std::move(positional[i]);
  for (auto& [name, value] : keywords) {
    std::size_t i = 0;
    while (i < f.params.size() && f.params[i].name != name) ++i;
    if (i == f.params.size()) return fail(Error::Kind::Binding, fmt::format("unexpected keyword argument `{}`", name));
    if (args[i]) return fail(Error::Kind::Binding, fmt::format("parameter `{}` given more than once", name));
    args[i] = std::move(value);
  }
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    if (!args[i]) {
      if (p.required) return fail(Error::Kind::Binding, fmt::format("missing required parameter `{}`", p.name));
      continue;
    }
    if (!fits(*args[i], p.type))
      return fail(Error::Kind::Type, fmt::format("parameter `{}` expects a value of type {}, got {}", p.name,
                                                 type_word(p.type), args[i]->type_name()));
  }

  call_site_ = at(e.span);
  auto result = f.body(*this, args);
  call_site_.reset();
  if (!result) result.error().set_location_if_missing(at(e.span));
  return result;
}

}  // namespace starlark
