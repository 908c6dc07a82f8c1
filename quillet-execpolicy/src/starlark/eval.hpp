#pragma once
// Evaluation of a parsed policy file against a set of native functions.
//
// A call binds its arguments the way the full language does: positional
// arguments fill the parameters in order, keywords fill them by name, and an
// unknown keyword, a surplus positional argument or a parameter filled twice
// is refused. Then, parameter by parameter in declaration order, a missing
// required value and a value of the wrong type are refused, naming the
// parameter. Only then does the function's body see its arguments.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-execpolicy/src/starlark/error.hpp"
#include "quillet-execpolicy/src/starlark/syntax.hpp"
#include "quillet-execpolicy/src/starlark/value.hpp"

namespace starlark {

class Evaluator;

struct Param {
  enum class Type { Any, String, List };
  std::string name;
  bool required = false;
  Type type = Type::Any;
};

// The bound arguments, one per parameter in declaration order; nothing where
// the call left an optional parameter out.
using Arguments = std::vector<std::optional<Value>>;

struct NativeFunction {
  std::string name;
  std::vector<Param> params;
  std::function<common::Result<Value, Error>(Evaluator&, const Arguments&)> body;
};

// The names a module sees before it defines any of its own.
class Globals {
 public:
  void add_function(NativeFunction f);
  const Value* find(const std::string& name) const;

 private:
  std::map<std::string, Value> values_;
};

// A slot for one host object, found again by its exact type.
class ExtraSlot {
 public:
  template <typename T>
  void set(T* object) {
    object_ = object;
    type_ = &typeid(T);
  }
  bool empty() const { return object_ == nullptr; }
  template <typename T>
  T* get() const {
    return object_ && *type_ == typeid(T) ? static_cast<T*>(object_) : nullptr;
  }

 private:
  void* object_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// Holds a value that one caller at a time may change. A second borrow while
// the first is alive is a programming fault and ends the process.
template <typename T>
class ExclusiveCell {
 public:
  class Borrow {
   public:
    explicit Borrow(ExclusiveCell& cell) : cell_(&cell) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { cell_->borrowed_ = false; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    ExclusiveCell* cell_;
  };

  ExclusiveCell() = default;
  explicit ExclusiveCell(T value) : value_(std::move(value)) {}

  Borrow borrow_mut() {
    if (borrowed_) {
      std::fputs("value already borrowed\n", stderr);
      std::abort();
    }
    borrowed_ = true;
    return Borrow(*this);
  }

  T into_inner() && { return std::move(value_); }

 private:
  T value_{};
  bool borrowed_ = false;
};

// What one evaluation may cost. A value holds at most kMaxValueSize
// (`Value::size`: a string's bytes, a list's items and what they hold) and
// nests at most kMaxValueDepth lists deep (as deep as one expression may be
// written; its end is a chain of destructors on the stack), and the whole
// evaluation takes at most kMaxSteps, each expression counting one and the
// size of the value it makes. So neither a value that doubles line after
// line, nor one nested in itself line after line, nor many lines that each
// make a large one grow without bound. Past any of them, the evaluation
// fails at the expression that passed it.
inline constexpr std::size_t kMaxValueSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxValueDepth = 100;
inline constexpr std::size_t kMaxSteps = std::size_t{1} << 24;

class Evaluator {
 public:
  explicit Evaluator(const Globals& globals) : globals_(globals) {}

  // The host object that native functions reach for.
  ExtraSlot extra;

  // Runs every statement in order; the first error ends the evaluation.
  common::Result<void, Error> eval_module(const AstModule& module);

  // Where the native call being made stands in the source, while one is.
  std::optional<Location> call_site() const { return call_site_; }

  // What a native call makes beyond the values it was given (each rule of a
  // pattern's alternatives holds the rest of the pattern again), counted
  // against the steps at its call site.
  common::Result<void, Error> charge_call(std::size_t steps);

 private:
  // One expression, counted against the bounds.
  common::Result<Value, Error> eval(const Expr& e);
  common::Result<Value, Error> eval_uncounted(const Expr& e);
  common::Result<Value, Error> call(const Expr& e);
  [[gnu::noinline]] common::Result<Value, Error> lookup(const Expr& e);
  [[gnu::noinline]] common::Result<Value, Error> unknown(const Expr& e);
  [[gnu::noinline]] common::Result<Value, Error> sequence(const Expr& e);
  [[gnu::noinline]] common::Result<Value, Error> sum(const Expr& e);
  [[gnu::noinline]] common::Result<void, Error> count(const Expr& e, const Value& v);
  [[gnu::noinline]] common::Result<Value, Error> bind_and_call(const Expr& e, const Value& callee,
                                                               std::vector<Value> positional,
                                                               std::vector<std::pair<std::string, Value>> keywords);
  common::Result<Value, Error> add(const Span& span, const Value& a, const Value& b);
  common::Result<void, Error> charge(std::size_t steps, const Span& span);
  Location at(const Span& span) const { return Location{path_, span}; }

  const Globals& globals_;
  std::string path_;
  std::map<std::string, std::optional<Value>> module_vars_;
  std::optional<Location> call_site_;
  std::size_t steps_ = 0;
};

}  // namespace starlark
