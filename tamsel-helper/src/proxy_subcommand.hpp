#pragma once

#include <chrono>
#include <cstdint>

#include "common/error/error.hpp"

namespace tamsel_helper {

struct ProxyServiceOptions {
  // How long a request waits for the host's answer to its approval question.
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(300);
};

// The long-running egress proxy service on the two loopback ports. Completes
// with success when the service ends normally; never ends the process itself.
common::Status run_proxy_subcommand(std::uint16_t http_port, std::uint16_t socks_port,
                                    const ProxyServiceOptions& options = {});

}  // namespace tamsel_helper
