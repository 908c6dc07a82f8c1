#pragma once
// Errors of the policy-file interpreter: what went wrong, where, and for a
// failure raised by a native function, that function's own error value.

#include <any>
#include <cstddef>
#include <optional>
#include <string>

namespace starlark {

// Counted from 0; columns count characters, not bytes.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// `end` is the position just past the last character.
struct Span {
  Position begin;
  Position end;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Location {
  std::string path;
  Span span;
};

class Error {
 public:
  enum class Kind {
    Syntax,   // the text is not a program of the supported language
    Name,     // a name that is not defined, or used before assignment
    Binding,  // arguments that do not fit the called function's parameters
    Type,     // a value of the wrong type
    Value,    // an operation on values of the right type that cannot be done
    Native,   // a native function refused its arguments
  };

  Error(Kind kind, std::string message, std::optional<Location> location = std::nullopt)
      : kind_(kind), message_(std::move(message)), location_(std::move(location)) {}

  // `cause` is the native function's own error, kept for whoever wants more
  // than the text.
  static Error native(std::string message, std::any cause) {
    Error e(Kind::Native, std::move(message));
    e.cause_ = std::move(cause);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<Location>& location() const { return location_; }
  const std::any& cause() const { return cause_; }

  void set_location_if_missing(const Location& location) {
    if (!location_) location_ = location;
  }

  // "path:line:column: message" (counted from 1), or the message alone when
  // no location is known.
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<Location> location_;
  std::any cause_;
};

}  // namespace starlark
