#pragma once
// The hand-off of an admitted tunnel to TLS interception.

#include <utility>  // before asio: its awaitable uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"

namespace quillet::network_proxy {

struct UpgradedStream;

// Serves the intercepted connection until it ends.
boost::asio::awaitable<common::Status> mitm_connection_handler(UpgradedStream stream);

}  // namespace quillet::network_proxy
