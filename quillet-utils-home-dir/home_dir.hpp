#pragma once
// Where agent tooling keeps its state: QUILLET_HOME when it names an
// existing directory, otherwise ~/.quillet (not required to exist).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error/error.hpp"

namespace quillet {

// An I/O failure with its kind, so callers can tell "not there" from
// "not a directory" from whatever the system reported.
struct HomeDirError {
  std::error_code kind;
  std::string message;
};

// `home_env` is the value of QUILLET_HOME (nothing when unset or not
// UTF-8); `user_home` the platform's home directory.
common::Result<std::string, HomeDirError> find_quillet_home_from(const std::optional<std::string>& home_env,
                                                                 const std::optional<std::string>& user_home);

// Reads QUILLET_HOME and the user's home directory from the process.
common::Result<std::string, HomeDirError> find_quillet_home();

}  // namespace quillet
