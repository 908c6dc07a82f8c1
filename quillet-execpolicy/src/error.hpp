#pragma once
// The errors of the exec-policy rule language.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet-execpolicy/src/starlark/error.hpp"

namespace execpolicy {

// Lines and columns counted from 1.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct TextRange {
  TextPosition start;
  TextPosition end;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

struct ErrorLocation {
  std::string path;
  TextRange range;
  friend bool operator==(const ErrorLocation&, const ErrorLocation&) = default;
};

class Error {
 public:
  struct InvalidDecision {
    std::string text;
  };
  struct InvalidPattern {
    std::string text;
  };
  struct InvalidExample {
    std::string text;
  };
  struct InvalidRule {
    std::string text;
  };
  struct ExampleDidNotMatch {
    std::vector<std::string> rules;
    std::vector<std::string> examples;
    std::optional<ErrorLocation> location;
  };
  struct ExampleDidMatch {
    std::string rule;
    std::string example;
    std::optional<ErrorLocation> location;
  };
  struct Starlark {
    starlark::Error error;
  };

  using Variant = std::variant<InvalidDecision, InvalidPattern, InvalidExample, InvalidRule, ExampleDidNotMatch,
                               ExampleDidMatch, Starlark>;

  Error(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The text a reader sees: the variant's prefix, then its message.
  std::string to_string() const;
  // Names the variant and its fields, for diagnostics.
  std::string debug_string() const;

 private:
  Variant v_;
};

// "[" then the quoted items separated by ", " then "]".
std::string debug_list(const std::vector<std::string>& items);

}  // namespace execpolicy
