#pragma once

#include <cstdint>

#include "error/error.hpp"

namespace tamsel_helper {

// The long-running egress proxy service on the two loopback ports. Completes
// with success when the service ends normally; never ends the process itself.
common::Status run_proxy_subcommand(std::uint16_t http_port, std::uint16_t socks_port);

}  // namespace tamsel_helper
