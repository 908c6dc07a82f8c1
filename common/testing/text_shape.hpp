#pragma once
// Whether a text has a fixed form ("eight hexadecimal digits, a dash, …"),
// compared byte for byte. Tests check forms with this, not with std::regex:
// GCC's optimiser reports uninitialised reads inside the regex matcher that
// are not there, and a form of fixed length needs no matcher.

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace testing_support {

// One placeholder of a shape and the bytes it stands for.
using ShapeClass = std::pair<char, std::string_view>;

inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kLowerHex = "0123456789abcdef";
inline constexpr std::string_view kUpperHex = "0123456789ABCDEF";
inline constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte of `shape` that is a placeholder of `classes` stands for one byte
// of its set; every other byte stands for itself.
inline bool has_shape(std::string_view text, std::string_view shape, std::initializer_list<ShapeClass> classes) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const auto* c =
        std::find_if(classes.begin(), classes.end(), [&](const ShapeClass& k) { return k.first == shape[i]; });
    if (c == classes.end() ? text[i] != shape[i] : c->second.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace testing_support
