#include "quillet-network-proxy/src/core/mitm.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"

namespace quillet::network_proxy {
namespace {

using testing_support::TempDir;

struct Authority {
  TempDir home;
  std::shared_ptr<const MitmState> state;
  Authority() {
    auto ca = create_managed_mitm_ca(home / "proxy");
    EXPECT_TRUE(ca.ok());
    auto s = std::make_shared<MitmState>();
    s->ca = *ca;
    state = s;
  }
};

struct Handshake {
  bool ok = false;
  std::string alpn;
  int chain_length = 0;
  X509Ptr leaf;
};

// A TLS handshake between the server configuration and a client in memory.
Handshake handshake(SSL_CTX* server_ctx, const std::string& trusted_pem, const std::string& host,
                    const std::vector<unsigned char>& alpn) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(client_ctx);
  if (X509Ptr ca = pem_to_x509(trusted_pem)) X509_STORE_add_cert(store, ca.get());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  SSL_set_tlsext_host_name(client, "other.example");  // the server ignores it
  SSL_set1_host(client, host.c_str());
  if (!alpn.empty()) SSL_set_alpn_protos(client, alpn.data(), static_cast<unsigned>(alpn.size()));
  BIO *client_bio, *server_bio;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  Handshake out;
  bool client_done = false, server_done = false;
  for (int i = 0; i < 20 && !(client_done && server_done); ++i) {
    if (!client_done) {
      int rc = SSL_do_handshake(client);
      if (rc == 1)
        client_done = true;
      else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!server_done) {
      int rc = SSL_do_handshake(server);
      if (rc == 1)
        server_done = true;
      else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ)
        break;
    }
  }
  ERR_clear_error();
  out.ok = client_done && server_done && SSL_get_verify_result(client) == X509_V_OK;
  const unsigned char* selected = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(client, &selected, &len);
  out.alpn.assign(reinterpret_cast<const char*>(selected), len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client)) out.chain_length = sk_X509_num(chain);
  out.leaf.reset(SSL_get1_peer_certificate(client));
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return out;
}

const std::vector<unsigned char> kBoth = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const std::vector<unsigned char> kHttp11 = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

X509Ptr leaf_of(const TlsServerConfig& config) { return X509Ptr(X509_dup(SSL_CTX_get0_certificate(config.get()))); }

std::string ca_pem(const Authority& a) {
  X509* cert = a.state->ca->certificate();
  return x509_to_pem(cert);
}

TEST(LeafCertificates, AlternativeNameFollowsTheHostKind) {
  Authority a;
  struct Case {
    std::string host;
    int type;
    std::string value;
  };
  const Case cases[] = {
      {"127.0.0.1", GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)},
      {"::1", GEN_IPADD, std::string(15, '\0') + "\x01"},
      {"localhost", GEN_DNS, "localhost"},
      {"api.example.com", GEN_DNS, "api.example.com"},
      {"010.1.1.1", GEN_DNS, "010.1.1.1"},  // leading zeros: not an address
  };
  for (const auto& c : cases) {
    auto config = MitmState::tls_acceptor_data_for_host(a.state, c.host);
    ASSERT_TRUE(config.ok()) << c.host << ": " << config.error().message();
    X509Ptr leaf = leaf_of(*config);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1) << c.host;
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    EXPECT_EQ(name->type, c.type) << c.host;
    ASN1_STRING* data = c.type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<std::size_t>(ASN1_STRING_length(data))),
              c.value)
        << c.host;
    GENERAL_NAMES_free(names);

    // The subject never names the host.
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(leaf.get()), subject, sizeof subject);
    EXPECT_EQ(std::string(subject).find(c.host), std::string::npos) << subject;
  }
}

TEST(LeafCertificates, ExtensionsValidityAndIssuer) {
  Authority a;
  auto config = MitmState::tls_acceptor_data_for_host(a.state, "api.example.com");
  ASSERT_TRUE(config.ok());
  X509Ptr leaf = leaf_of(*config);
  ASSERT_EQ(X509_get_ext_count(leaf.get()), 3);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(leaf.get(), 0))), NID_subject_alt_name);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(leaf.get(), 1))), NID_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(leaf.get(), 2))), NID_ext_key_usage);
  EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(leaf.get(), 0)));
  EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(leaf.get(), 1)));
  EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(leaf.get(), 2)));
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(a.state->ca->certificate())), 0);
  EXPECT_EQ(X509_verify(leaf.get(), a.state->ca->key()), 1);
  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);

  // Valid from 1975 through 4095.
  for (std::int64_t year : {1975, 2026, 4095}) {
    time_t at = static_cast<time_t>(unix_time_of_date(year, 6, 1));
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &at), 0) << year;
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(leaf.get()), &at), 0) << year;
  }
}

TEST(LeafCertificates, EveryCallIsFresh) {
  Authority a;
  auto one = MitmState::tls_acceptor_data_for_host(a.state, "localhost");
  auto two = MitmState::tls_acceptor_data_for_host(a.state, "localhost");
  ASSERT_TRUE(one.ok() && two.ok());
  X509Ptr l1 = leaf_of(*one), l2 = leaf_of(*two);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(l1.get()), X509_get0_pubkey(l2.get())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(l1.get()), X509_get0_serialNumber(l2.get())), 0);
  auto serial = serial_for_key(X509_get0_pubkey(l1.get()));
  ASSERT_TRUE(serial.ok());
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(l1.get()), nullptr);
  EXPECT_LE(BN_num_bytes(bn), 20);
  EXPECT_FALSE(BN_is_negative(bn));
  BN_free(bn);
}

TEST(LeafCertificates, NonAsciiNameIsRefused) {
  Authority a;
  auto refused = MitmState::tls_acceptor_data_for_host(a.state, "b\xc3\xbcro.example");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("failed to create cert params: ", 0), 0u);
}

TEST(LeafCertificates, HandshakeOffersH2ThenHttp11AndOnlyTheLeaf) {
  Authority a;
  auto config = MitmState::tls_acceptor_data_for_host(a.state, "localhost");
  ASSERT_TRUE(config.ok());

  auto both = handshake(config->get(), ca_pem(a), "localhost", kBoth);
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.alpn, "h2");
  EXPECT_EQ(both.chain_length, 1);

  auto http11 = handshake(config->get(), ca_pem(a), "localhost", kHttp11);
  EXPECT_TRUE(http11.ok);
  EXPECT_EQ(http11.alpn, "http/1.1");

  auto none = handshake(config->get(), ca_pem(a), "localhost", {});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.alpn, "");

  // A client that does not trust the managed CA refuses the leaf.
  Authority other;
  auto untrusted = handshake(config->get(), ca_pem(other), "localhost", kBoth);
  EXPECT_FALSE(untrusted.ok);
  // Nor does the leaf pass for another host.
  auto wrong_host = handshake(config->get(), ca_pem(a), "example.com", kBoth);
  EXPECT_FALSE(wrong_host.ok);
}

TEST(MitmStateDebug, ShowsOnlyTheInspectionSettings) {
  MitmState state;
  state.inspect = true;
  state.max_body_bytes = 7;
  EXPECT_EQ(state.debug_string(), "MitmState { inspect: true, max_body_bytes: 7, .. }");
}

}  // namespace
}  // namespace quillet::network_proxy
