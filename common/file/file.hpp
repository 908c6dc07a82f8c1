#pragma once
// Reading a whole file, with the system's reason when that fails.

#include <string>

#include "common/error/error.hpp"

namespace file {

// The file's bytes; fails with "reading PATH" and the os error.
common::Result<std::string> read_all(const std::string& path);

}  // namespace file
