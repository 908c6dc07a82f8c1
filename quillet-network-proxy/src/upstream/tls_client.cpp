#include "quillet-network-proxy/src/upstream/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillet-network-proxy/src/core/policy.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// Generated at build time from the distribution's public CA bundle.
extern const char kPublicRootsPem[];

const TlsRootStore& default_root_store() {
  static const TlsRootStore store{kPublicRootsPem};
  return store;
}

std::shared_ptr<const TlsRootStore> shared_default_root_store() {
  return std::shared_ptr<const TlsRootStore>(std::shared_ptr<void>(), &default_root_store());
}

common::Result<std::shared_ptr<ssl::context>> make_client_tls_context(const TlsRootStore& roots, AlpnOffer offer) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  BIO* bio = BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size()));
  if (!bio) return common::Error("failed to read TLS root store");
  int loaded = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  if (loaded == 0) return common::Error("TLS root store holds no certificate");
  ctx->set_verify_mode(ssl::verify_peer);
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kHttp11[] = "\x08http/1.1";
  if (offer == AlpnOffer::H2AndHttp11) {
    SSL_CTX_set_alpn_protos(raw, kBoth, sizeof(kBoth) - 1);
  } else {
    SSL_CTX_set_alpn_protos(raw, kHttp11, sizeof(kHttp11) - 1);
  }
  return ctx;
}

asio::awaitable<common::Result<TlsStreamPtr>> tls_connect(std::shared_ptr<ssl::context> context,
                                                          asio::ip::tcp::socket socket, std::string server_name,
                                                          CancelSignal* cancel) {
  auto stream = std::make_unique<ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *context);
  SSL* ssl_handle = stream->native_handle();
  const bool literal = parse_ip_literal(server_name).has_value();
  if (!literal) SSL_set_tlsext_host_name(ssl_handle, server_name.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
  }
  boost::system::error_code ec;
  {
    auto hook = CancelSignal::on_cancel(cancel, [&stream] {
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
    });
    co_await stream->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (given_up(cancel)) co_return common::Error("the TLS handshake was given up");
  if (ec) {
    std::string detail = ec.message();
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
    co_return common::Error(detail).context("TLS handshake failed");
  }
  co_return std::move(stream);
}

std::string negotiated_alpn(const ssl::stream<asio::ip::tcp::socket>& stream) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(const_cast<ssl::stream<asio::ip::tcp::socket>&>(stream).native_handle(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

}  // namespace quillet::network_proxy
