#pragma once
// An error value with a chain of context: the outermost message first, then
// each underlying cause. Steps wrap what they received with `context`, and the
// one place that reports (a program's main) renders the chain with `report`.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in a new outermost message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  const std::string& message() const { return chain_.front(); }
  // Outermost first; the first entry is the message itself.
  const std::vector<std::string>& chain() const { return chain_; }

  // The errno of the system call at the root of the chain (`os_error`),
  // kept through every context, for a caller that must tell failures apart
  // or hand the number on; none for the program's own errors.
  std::optional<int> raw_os_error() const { return os_code_; }

 private:
  friend Error os_error(int errnum);
  std::vector<std::string> chain_;
  std::optional<int> os_code_;
};

// A system call's failure as the platform words it:
// "No such file or directory (os error 2)"; the number stays readable as
// `raw_os_error()`.
Error os_error(int errnum);

// The kind of a system call's failure as one CamelCase word, stable across
// platforms' wordings: "NotFound", "PermissionDenied", "AddrInUse"; errors
// without a kind of their own are "Uncategorized".
std::string_view os_error_kind(int errnum);

// "Error: <message>" with a "Caused by:" section, ending in a line feed.
std::string report(const Error& error);

// The message and its causes on one line: "message: cause: cause".
std::string chain_text(const Error& error);

// A value or an error. Small on purpose: what the code here needs of
// std::expected, which this compiler does not have in C++20 mode.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}
  static Result success() { return Result(); }

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace common
