#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace json {

// A reader error: the message, and where in the text it arose when it arose
// while the text itself was read. Errors found while decoding values that were
// already read (a record's fields) carry no position.
struct Error {
  std::string message;
  std::optional<Position> position;

  // The message with " at line L column C" when it has a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

// The wording of a typed reader's complaints, one place for all of them.
std::string describe(const Value& v);  // "integer `5`", "string \"a\"", "map", ...
std::string format_float(double d);    // shortest round-trip text, "3128.0", "1e20"
std::string quote_debug(std::string_view s);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view given, const std::vector<std::string_view>& variants);
std::string one_of(const std::vector<std::string_view>& names);  // "one of `a`, `b`"
std::string elements_in_sequence(std::size_t n);                 // "1 element in sequence"

}  // namespace json
