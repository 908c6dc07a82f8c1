#include "http_proxy.hpp"

#include "attribution.hpp"
#include "log/log.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;

ConnectionService http_proxy_service(NetworkProxyState state,
                                     std::shared_ptr<NetworkPolicyDecider> decider,
                                     std::optional<std::string> environment) {
  // Requests are not served yet: connections are attributed and closed.
  return [state, environment](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    auto attributed = co_await attribute_connection(state, environment, socket);
    if (!attributed) {
      logging::logf(logging::Level::Debug, kHttpProxyTarget, "proxy connection refused: {}",
                    attributed.error().message);
    }
    boost::system::error_code ec;
    socket.close(ec);
  };
}

}  // namespace quillet::network_proxy
