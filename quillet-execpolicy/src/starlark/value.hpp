#pragma once
// Values of the policy-file language: None, bools, 64-bit ints, strings
// (always valid UTF-8), lists, tuples and native functions. Nothing in the
// language can change a value once made, so lists and tuples share their
// items freely.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace starlark {

class Value;
struct NativeFunction;

struct ListItems {
  std::shared_ptr<const std::vector<Value>> items;
  std::size_t size = 0;  // Value::size and Value::depth, counted once when made
  std::size_t depth = 0;
};
struct TupleItems {
  std::shared_ptr<const std::vector<Value>> items;
  std::size_t size = 0;
  std::size_t depth = 0;
};

class Value {
 public:
  enum class Type { None, Bool, Int, String, List, Tuple, Function };

  Value() = default;  // None
  static Value boolean(bool b) { return Value(Repr(b)); }
  static Value integer(std::int64_t i) { return Value(Repr(i)); }
  static Value string(std::string s) { return Value(Repr(std::move(s))); }
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value function(std::shared_ptr<const NativeFunction> f) { return Value(Repr(std::move(f))); }

  Type type() const { return static_cast<Type>(repr_.index()); }
  // The language's own name of the type: "NoneType", "bool", "int",
  // "string", "list", "tuple", "builtin_function_or_method".
  std::string_view type_name() const;

  bool is_string() const { return type() == Type::String; }
  bool is_list() const { return type() == Type::List; }

  bool as_bool() const { return std::get<bool>(repr_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(repr_); }
  const std::string& as_string() const { return std::get<std::string>(repr_); }
  // The items of a list or a tuple.
  const std::vector<Value>& items() const;
  // How much the value holds written out: a string its bytes, a list or a
  // tuple one for each item and what the item holds, anything else nothing.
  // Items are shared, so this can be far more than the memory it takes.
  std::size_t size() const;
  // How many lists and tuples deep the value nests: 0 for anything else.
  std::size_t depth() const;
  const NativeFunction& as_function() const { return *std::get<std::shared_ptr<const NativeFunction>>(repr_); }

 private:
  using Repr = std::variant<std::monostate, bool, std::int64_t, std::string, ListItems, TupleItems,
                            std::shared_ptr<const NativeFunction>>;
  explicit Value(Repr repr) : repr_(std::move(repr)) {}
  Repr repr_;
};

}  // namespace starlark
