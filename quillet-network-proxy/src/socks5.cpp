#include "socks5.hpp"

#include "attribution.hpp"
#include "log/log.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;

ConnectionService socks5_proxy_service(NetworkProxyState state,
                                       std::shared_ptr<NetworkPolicyDecider> decider,
                                       std::optional<std::string> environment, bool enable_udp) {
  // The SOCKS5 handshake is not served yet: connections are attributed and
  // then closed, so nothing reaches the network through this listener.
  return [state, environment](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    auto attributed = co_await attribute_connection(state, environment, socket);
    if (!attributed) {
      logging::logf(logging::Level::Debug, "quillet_network_proxy::socks5",
                    "socks5 connection refused: {}", attributed.error().message);
    }
    boost::system::error_code ec;
    socket.close(ec);
  };
}

}  // namespace quillet::network_proxy
