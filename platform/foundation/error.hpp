#pragma once
// The platform's error value (NSError): a domain, a code and user information.
// It carries the facts a platform call reports, and travels as the error side
// of common::Result; it is not a second context chain (that is common/error).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/error/error.hpp"

namespace foundation {

// The user-information key under which an error keeps its own description.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

class Error {
 public:
  using Value = std::variant<std::string, std::int64_t>;
  using UserInfo = std::map<std::string, Value>;

  Error(std::string domain, std::int64_t code, UserInfo userInfo = {});
  // An error with a description of its own.
  static Error withDescription(std::string domain, std::int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const UserInfo& userInfo() const { return userInfo_; }
  std::optional<Value> userInfoValue(const std::string& key) const;

  // Its own description, or the platform's wording for an error without one:
  // "The operation couldn’t be completed. (com.tamsel.app error 200.)".
  std::string localizedDescription() const;

 private:
  std::string domain_;
  std::int64_t code_;
  UserInfo userInfo_;
};

// Success, or the error a platform call reported.
using Status = common::Result<void, Error>;

}  // namespace foundation
