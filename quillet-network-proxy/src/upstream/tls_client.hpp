#pragma once
// Client-side TLS for upstream connections: TLS 1.2 and 1.3 only, the
// server's chain and name verified against a root store, ALPN "h2" then
// "http/1.1". The default root store is the public web PKI compiled into
// the program (the distribution's bundle at build time), never the
// machine's locally added roots.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/cancel_signal.hpp"

namespace quillet::network_proxy {

// Trust anchors as PEM text.
struct TlsRootStore {
  std::string pem;
};

// The compiled-in public roots, built once per process.
const TlsRootStore& default_root_store();
// The same store as a shared pointer (owning nothing): clients hold the
// roots by reference, never by copy (the store is a few hundred kilobytes).
std::shared_ptr<const TlsRootStore> shared_default_root_store();

enum class AlpnOffer { H2AndHttp11, Http11Only };

// One configured client context per root store and offer.
common::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(
    const TlsRootStore& roots, AlpnOffer offer = AlpnOffer::H2AndHttp11);

using TlsStreamPtr = std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// Handshakes over `socket` for `server_name` (a name or an IP literal
// without brackets), verifying the certificate for it; `cancel` closes the
// socket under the handshake.
boost::asio::awaitable<common::Result<TlsStreamPtr>> tls_connect(std::shared_ptr<boost::asio::ssl::context> context,
                                                                 boost::asio::ip::tcp::socket socket,
                                                                 std::string server_name,
                                                                 CancelSignal* cancel = nullptr);

// The protocol the server selected ("h2", "http/1.1"), empty without ALPN.
std::string negotiated_alpn(const boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace quillet::network_proxy
