#include "common/json/decode.hpp"

#include <fmt/format.h>

namespace json {
namespace decode {

Result<std::string> string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.string;
}

Result<std::vector<std::string>> string_list(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = string(item);
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> string_map(const Value& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    auto s = string(m.value);
    if (!s) return std::move(s).error();
    out[m.key] = std::move(*s);
  }
  return out;
}

Result<bool> boolean(const Value& v) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::uint64_t> u64(const Value& v) {
  if (v.kind == Kind::UInt) return v.uint;
  if (v.kind == Kind::NegInt) return invalid_value(v, "u64");
  return invalid_type(v, "u64");
}

Result<std::uint32_t> u32(const Value& v) {
  if (v.kind == Kind::UInt && v.uint <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v.uint);
  if (v.is_integer()) return invalid_value(v, "u32");
  return invalid_type(v, "u32");
}

Result<std::uint16_t> u16(const Value& v) {
  if (v.kind == Kind::UInt && v.uint <= 0xFFFF) return static_cast<std::uint16_t>(v.uint);
  if (v.is_integer()) return invalid_value(v, "u16");
  return invalid_type(v, "u16");
}

Result<std::vector<std::uint16_t>> u16_list(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint16_t> out;
  for (const auto& item : v.items) {
    auto p = u16(item);
    if (!p) return std::move(p).error();
    out.push_back(*p);
  }
  return out;
}

Result<std::int64_t> i64(const Value& v) {
  if (v.kind == Kind::NegInt) return v.sint;
  if (v.kind == Kind::UInt && v.uint <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.uint);
  if (v.kind == Kind::UInt) return invalid_value(v, "i64");
  return invalid_type(v, "i64");
}

Result<std::size_t> unit_variant(const Value& v, const std::vector<std::string_view>& names) {
  auto named = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return unknown_variant(name, names);
  };
  if (v.is_string()) return named(v.string);
  if (v.is_object()) {
    if (v.members.size() != 1) return invalid_value(v, "map with a single key");
    auto index = named(v.members[0].key);
    if (!index) return index;
    const Value& unit = v.members[0].value;
    if (!unit.is_null() && !(unit.is_object() && unit.members.empty())) return invalid_type(unit, "unit");
    return index;
  }
  return invalid_type(v, "string or map");
}

}  // namespace decode

Record& Record::field(std::string_view key, Presence presence, Read read) {
  fields_.push_back(Field{std::string(key), presence, std::move(read)});
  return *this;
}

Status Record::read(const Value& v) const {
  if (v.is_object()) return read_members(v.members);
  if (v.is_array()) return read_elements(v.items);
  return invalid_type(v, name_);
}

Status Record::read_members(const std::vector<Member>& members) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& m : members) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != m.key) continue;
      if (seen[i]) return duplicate_field(m.key);
      seen[i] = true;
      if (auto r = fields_[i].read(m.value); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) return missing_field(fields_[i].key);
  }
  return {};
}

Status Record::read_elements(const std::vector<Value>& elements) const {
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < elements.size()) {
      if (auto r = fields_[i].read(elements[i]); !r) return r;
    } else if (fields_[i].presence != Presence::Default) {
      return invalid_length(i, fmt::format("{} with {} element{}", name_, n, n == 1 ? "" : "s"));
    }
  }
  if (elements.size() > n) return invalid_length(elements.size(), elements_in_sequence(n));
  return {};
}

}  // namespace json
