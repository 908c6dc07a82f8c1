#pragma once
// Typed reading of values that were already parsed (a record's members or
// elements set aside by the reader). These complaints carry no position.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace json {

using Status = common::Result<void, Error>;

namespace decode {

Result<std::string> string(const Value& v);
Result<std::vector<std::string>> string_list(const Value& v);
// A later repeat of a key replaces the earlier value.
Result<std::map<std::string, std::string>> string_map(const Value& v);
Result<bool> boolean(const Value& v);
Result<std::uint64_t> u64(const Value& v);
Result<std::uint32_t> u32(const Value& v);
Result<std::uint16_t> u16(const Value& v);
Result<std::vector<std::uint16_t>> u16_list(const Value& v);
Result<std::int64_t> i64(const Value& v);

// A unit enum, by one of `names`: the name as a string, or a map of one
// member whose key is the name and whose value is null or an empty map.
// Returns the index of the name.
Result<std::size_t> unit_variant(const Value& v, const std::vector<std::string_view>& names);

// null is absent; anything else goes to `inner`.
template <typename T, typename F>
Result<std::optional<T>> optional(const Value& v, F inner) {
  if (v.is_null()) return std::optional<T>{};
  auto r = inner(v);
  if (!r) return std::move(r).error();
  return std::optional<T>{std::move(*r)};
}

}  // namespace decode

// How a record field behaves when its key or element is absent.
enum class Presence {
  Required,  // absent: "missing field" / "invalid length"
  Option,    // absent key: keeps its default; missing element: "invalid length"
  Default,   // absent either way: keeps its default
};

// A record read from an object (keys in any order, unknown keys skipped,
// known keys at most once) or from an array holding the fields in order.
// Fields start with their defaults, set by the caller before reading.
class Record {
 public:
  using Read = std::function<Status(const Value&)>;

  // `name` is how the record calls itself: "struct PolicySpec", or
  // "struct variant NetworkSpec::Proxy".
  explicit Record(std::string name) : name_(std::move(name)) {}

  Record& field(std::string_view key, Presence presence, Read read);

  template <typename T, typename Decode>
  Record& field(std::string_view key, Presence presence, T& out, Decode decode) {
    return field(key, presence, [&out, decode](const Value& v) -> Status {
      auto r = decode(v);
      if (!r) return std::move(r).error();
      out = std::move(*r);
      return {};
    });
  }

  Status read(const Value& v) const;  // an object or an array
  Status read_members(const std::vector<Member>& members) const;
  Status read_elements(const std::vector<Value>& elements) const;

 private:
  struct Field {
    std::string key;
    Presence presence;
    Read read;
  };
  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace json
