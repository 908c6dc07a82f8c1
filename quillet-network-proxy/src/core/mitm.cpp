#include "quillet-network-proxy/src/core/mitm.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"

namespace quillet::network_proxy {
namespace {

// What clients see as the leaf's subject; they check the host against the
// alternative name only.
constexpr std::string_view kLeafCommonName = "network_proxy MITM leaf";

constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Our order decides: the first of ours that the client offers.
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

common::Result<AltName> alt_name_for(std::string_view host) {
  if (auto v4 = parse_ipv4_literal(host)) {
    auto bytes = v4->to_bytes();
    return AltName{AltName::Kind::Ip, std::string(bytes.begin(), bytes.end())};
  }
  if (auto v6 = parse_ipv6_literal(host)) {
    auto bytes = v6->to_bytes();
    return AltName{AltName::Kind::Ip, std::string(bytes.begin(), bytes.end())};
  }
  for (unsigned char c : host) {
    if (c >= 0x80) {
      return common::Error(fmt::format("failed to create cert params: {}", "DNS name must be 7-bit ASCII"));
    }
  }
  return AltName{AltName::Kind::Dns, std::string(host)};
}

}  // namespace

std::string MitmState::debug_string() const {
  return fmt::format("MitmState {{ inspect: {}, max_body_bytes: {}, .. }}", inspect, max_body_bytes);
}

common::Result<TlsServerConfig> MitmState::tls_acceptor_data_for_host(const std::shared_ptr<const MitmState>& state,
                                                                      std::string_view host) {
  auto alt = alt_name_for(host);
  if (!alt.ok()) return alt.error();
  if (!state || !state->ca) return common::Error("failed to sign host cert: no certificate authority");

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return common::Error(fmt::format("failed to generate host key pair: {}", openssl_error_text()));
  auto cert = build_certificate(CertificateSpec{
      .subject_key = key.get(),
      .signing_key = state->ca->key(),
      .issuer = state->ca->certificate(),
      .common_name = std::string(kLeafCommonName),
      .alt_name = std::move(*alt),
      .ca = false,
  });
  if (!cert.ok()) return common::Error(fmt::format("failed to sign host cert: {}", cert.error().message()));

  // The configuration is built from the DER forms; nothing here can turn a
  // certificate just made into something unparsable, but the messages stay
  // the ones callers know.
  std::string der = x509_to_der(cert->get());
  if (der.empty()) return common::Error(openssl_error_text()).context("failed to parse host cert PEM");

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx.get(), cert->get()) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
            SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!ok) { return common::Error(openssl_error_text()).context("failed to build the TLS server configuration"); }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return TlsServerConfig(std::move(ctx));
}

}  // namespace quillet::network_proxy
