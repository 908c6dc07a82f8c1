#pragma once

#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "tamsel-helper/src/proxy_subcommand.hpp"

namespace tamsel_helper {

// The whole program but for its exit: in the run modes it ends the process
// itself with the run's status; otherwise it returns success or the error.
common::Status helper_main(const std::vector<std::string>& args, const ProxyServiceOptions& proxy_options = {});

// Flushes the standard streams and ends the process without running static
// destructors, which threads still running could be using.
[[noreturn]] void exit_process(int code);

}  // namespace tamsel_helper
