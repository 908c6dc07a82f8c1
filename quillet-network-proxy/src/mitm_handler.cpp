#include "mitm_handler.hpp"

#include "http_proxy.hpp"

namespace quillet::network_proxy {

boost::asio::awaitable<common::Status> mitm_connection_handler(UpgradedStream stream) {
  // This build has no TLS interception: the tunnel is refused, never relayed
  // unexamined.
  stream.stream->close();
  co_return common::Error("TLS interception is not available in this build");
}

}  // namespace quillet::network_proxy
