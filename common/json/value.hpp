#pragma once
// A parsed JSON value that keeps what a strict, typed reader needs and a
// generic DOM loses: object members in document order with repeated keys,
// non-negative integers, negative integers and other numbers kept apart, and
// the position right after each value and key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Line from 1; column = bytes of that line read so far.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object };

struct Member;

class Value {
 public:
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;       // Kind::UInt
  std::int64_t sint = 0;        // Kind::NegInt (always < 0)
  double number = 0;            // Kind::Float
  std::string string;           // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, document order, repeats kept
  Position end;                 // right after the value's last byte

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_integer() const { return kind == Kind::UInt || kind == Kind::NegInt; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }

  // The last member with this key (a later repeat wins), or nullptr.
  const Value* find(std::string_view key) const;

  static Value make_null() { return {}; }
  static Value make_bool(bool b);
  static Value make_uint(std::uint64_t u);
  static Value make_string(std::string s);
};

struct Member {
  std::string key;
  Position key_end;  // right after the key's closing quote
  Value value;
};

}  // namespace json
