#pragma once
// The sandbox's mechanism reports each failed system call with what it was
// doing: one shorthand for the files that make those calls.

#include <cerrno>
#include <string>

#include "common/error/error.hpp"

namespace seatbelt {

inline common::Error sys_error(const std::string& what) { return common::os_error(errno).context(what); }

}  // namespace seatbelt
