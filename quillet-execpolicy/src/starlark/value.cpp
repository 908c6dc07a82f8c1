#include "quillet-execpolicy/src/starlark/value.hpp"

namespace starlark {

Value Value::list(std::vector<Value> items) {
  return Value(Repr(ListItems{std::make_shared<const std::vector<Value>>(std::move(items))}));
}

Value Value::tuple(std::vector<Value> items) {
  return Value(Repr(TupleItems{std::make_shared<const std::vector<Value>>(std::move(items))}));
}

std::string_view Value::type_name() const {
  switch (type()) {
    case Type::None: return "NoneType";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::String: return "string";
    case Type::List: return "list";
    case Type::Tuple: return "tuple";
    case Type::Function: return "builtin_function_or_method";
  }
  return "unknown";
}

const std::vector<Value>& Value::items() const {
  if (auto* l = std::get_if<ListItems>(&repr_)) return *l->items;
  return *std::get<TupleItems>(repr_).items;
}

}  // namespace starlark
