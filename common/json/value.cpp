#include "common/json/value.hpp"

namespace json {

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : members)
    if (m.key == key) found = &m.value;
  return found;
}

Value Value::make_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::make_uint(std::uint64_t u) {
  Value v;
  v.kind = Kind::UInt;
  v.uint = u;
  return v;
}

Value Value::make_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

}  // namespace json
