#include "quillet-execpolicy/src/starlark/value.hpp"

#include <algorithm>

namespace starlark {

namespace {

std::size_t size_of_items(const std::vector<Value>& items) {
  std::size_t size = 0;
  for (const auto& item : items) size += 1 + item.size();
  return size;
}

std::size_t depth_of_items(const std::vector<Value>& items) {
  std::size_t depth = 0;
  for (const auto& item : items) depth = std::max(depth, item.depth());
  return 1 + depth;
}

}  // namespace

Value Value::list(std::vector<Value> items) {
  const std::size_t size = size_of_items(items), depth = depth_of_items(items);
  return Value(Repr(ListItems{std::make_shared<const std::vector<Value>>(std::move(items)), size, depth}));
}

Value Value::tuple(std::vector<Value> items) {
  const std::size_t size = size_of_items(items), depth = depth_of_items(items);
  return Value(Repr(TupleItems{std::make_shared<const std::vector<Value>>(std::move(items)), size, depth}));
}

std::size_t Value::size() const {
  if (auto* s = std::get_if<std::string>(&repr_)) return s->size();
  if (auto* l = std::get_if<ListItems>(&repr_)) return l->size;
  if (auto* t = std::get_if<TupleItems>(&repr_)) return t->size;
  return 0;
}

std::size_t Value::depth() const {
  if (auto* l = std::get_if<ListItems>(&repr_)) return l->depth;
  if (auto* t = std::get_if<TupleItems>(&repr_)) return t->depth;
  return 0;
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
