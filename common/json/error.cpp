#include "common/json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/text/quoted.hpp"
#include "common/text/utf8.hpp"

namespace json {

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Shortest round-trip digits, laid out as a plain decimal while the point
// stays within 16 digits, else as d.ddde±x ("3128.0", "0.001", "1e20").
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (digits == "0") return sign + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // where the decimal point falls
  const int k = kk - length;
  std::string out = sign;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(k, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Quotes and escapes a string the way a debug rendering does: quotes,
// backslashes and control characters escaped, other text kept.
std::string quote_debug(std::string_view s) {
  return quoted::debug_quoted(utf8::decode_lossy(s), quoted::HexDigits::Lower);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", v.uint);
    case Kind::NegInt: return fmt::format("integer `{}`", v.sint);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(v.number));
    case Kind::String: return "string " + quote_debug(v.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected), std::nullopt};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected), std::nullopt};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), std::nullopt};
}

Error missing_field(std::string_view field) { return Error{fmt::format("missing field `{}`", field), std::nullopt}; }

Error duplicate_field(std::string_view field) {
  return Error{fmt::format("duplicate field `{}`", field), std::nullopt};
}

std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error unknown_variant(std::string_view given, const std::vector<std::string_view>& variants) {
  if (variants.empty()) return Error{fmt::format("unknown variant `{}`, there are no variants", given), std::nullopt};
  return Error{fmt::format("unknown variant `{}`, expected {}", given, one_of(variants)), std::nullopt};
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

}  // namespace json
