#pragma once
// The program's main road, shared by its two executables: `tamsel-helper`,
// which runs specs and hands `proxy` on to the service's own program, and
// `tamsel-helper-proxy`, that program. The egress proxy's code and libraries
// (TLS, HTTP/2, the policy engine) are loaded only by the second, so that
// starting one sandboxed command costs no more than it needs.

#include <functional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "tamsel-helper/src/cli.hpp"

namespace tamsel_helper {

// Runs (or hands on to) the egress proxy service; returns when the service
// ends, or with the reason it could not start.
using ProxyService = std::function<common::Status(const ProxyOptions&)>;

// The whole program but for its exit: in the run modes it ends the process
// itself with the run's status; otherwise it returns success or the error.
common::Status helper_main(const std::vector<std::string>& args, const ProxyService& proxy);

// main() of both executables: the process setup, the arguments' check, and
// the one place that reports an error.
[[noreturn]] void program_main(int argc, char** argv, const ProxyService& proxy);

// Flushes the standard streams and ends the process without running static
// destructors, which threads still running could be using.
[[noreturn]] void exit_process(int code);

}  // namespace tamsel_helper
