#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"

namespace quillet::network_proxy {
namespace {

namespace ts = platform::trust_settings;
using testing_support::ScopedEnv;
using testing_support::TempDir;

struct TestCert {
  std::string der;
  std::string pem;
};

TestCert make_cert(const std::string& cn) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  auto cert = build_certificate({.subject_key = key.get(), .signing_key = key.get(), .common_name = cn, .ca = true});
  EXPECT_TRUE(cert.ok());
  return {x509_to_der(cert->get()), x509_to_pem(cert->get())};
}

class FakeTrust : public ts::TrustSettings {
 public:
  std::map<ts::Domain, std::vector<std::string>> certs;
  std::map<ts::Domain, bool> unreadable;
  std::map<std::string, std::optional<ts::Verdict>> verdicts;  // by DER, all domains
  std::set<std::string> undeterminable;

  common::Result<std::optional<std::vector<std::string>>> certificates(ts::Domain d) const override {
    if (unreadable.count(d)) return common::Error("unreadable");
    auto it = certs.find(d);
    if (it == certs.end()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(it->second);
  }
  common::Result<std::optional<ts::Verdict>> ssl_server_verdict(ts::Domain d, const std::string& der) const override {
    if (undeterminable.count(der)) return common::Error("undeterminable");
    // Domain-specific verdicts: the user domain denies what `verdicts` says.
    if (d == ts::Domain::User) {
      if (auto it = verdicts.find(der); it != verdicts.end()) return it->second;
    }
    return std::optional<ts::Verdict>();
  }
};

// A CA directory with a managed CA certificate file in it.
struct Fixture {
  TempDir home;
  std::string dir = home.mkdir("proxy");
  TestCert ca = make_cert("network_proxy MITM CA");
  std::string ca_path = home.write("proxy/ca-" + sha256_hex(ca.pem) + ".pem", ca.pem);
  FakeTrust platform;

  common::Result<std::vector<std::string>> build(const EnvSnapshot& vars,
                                                 std::optional<std::string> cert_dir = std::nullopt) {
    return build_trust_bundle(ca_path, vars, cert_dir, &platform);
  }
};

TEST(TrustBundle, EmptyEverywhereGivesOnlyTheCa) {
  Fixture f;
  auto list = f.build({});
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(trust_bundle_text(*list, f.ca.pem), "\n" + f.ca.pem);
  EXPECT_TRUE(build_upstream_roots(*list).der.empty());
}

TEST(TrustBundle, OrderDeduplicationAndSkippedFiles) {
  Fixture f;
  TestCert root_a = make_cert("a"), root_b = make_cert("b"), extra = make_cert("extra"), in_dir = make_cert("dir");
  f.platform.certs[ts::Domain::System] = {root_b.der, root_a.der};
  std::string bundle = f.home.write("startup.pem", extra.pem + root_a.pem + f.ca.pem);
  std::string system_bundle = f.dir + "/ca-bundle-" + sha256_hex("\n" + f.ca.pem) + ".pem";
  ASSERT_TRUE(write_file_atomically(system_bundle, "\n" + f.ca.pem).ok());
  std::string altered_copy = f.home.write("proxy/ca-bundle-copy.pem", "edited\n" + f.ca.pem);
  f.home.write("certs/0123abcd.0", in_dir.pem);
  f.home.write("certs/not-hashed.pem", make_cert("ignored").pem);

  auto list = f.build({{"SSL_CERT_FILE", bundle},
                       {"REQUESTS_CA_BUNDLE", bundle},
                       {"CURL_CA_BUNDLE", system_bundle},
                       {"GIT_SSL_CAINFO", altered_copy},
                       {"PIP_CERT", f.ca_path}},
                      f.home / "certs");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Platform roots by ascending DER, then the bundle (root_a again and the CA
  // dropped), then the directory.
  std::vector<std::string> platform = {root_a.der, root_b.der};
  std::sort(platform.begin(), platform.end());
  std::vector<std::string> expected = platform;
  expected.push_back(extra.der);
  expected.push_back(in_dir.der);
  EXPECT_EQ(*list, expected);

  std::string text = trust_bundle_text(*list, f.ca.pem);
  EXPECT_EQ(text, der_to_pem(expected[0]) + der_to_pem(expected[1]) + der_to_pem(extra.der) + der_to_pem(in_dir.der) +
                      f.ca.pem);
  // Our PEM writer agrees with OpenSSL's, byte for byte.
  EXPECT_EQ(der_to_pem(extra.der), extra.pem);
}

TEST(TrustBundle, PlatformVerdictsAndErrors) {
  Fixture f;
  TestCert denied = make_cert("denied"), kept = make_cert("kept"), unknown = make_cert("unknown");
  f.platform.certs[ts::Domain::User] = {denied.der};
  f.platform.certs[ts::Domain::System] = {denied.der, kept.der, unknown.der};
  f.platform.verdicts[denied.der] = ts::Verdict::Deny;
  f.platform.undeterminable.insert(unknown.der);
  f.platform.unreadable[ts::Domain::Admin] = true;
  logging::ScopedCapture capture;
  auto list = f.build({});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, std::vector<std::string>{kept.der});
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "encountered errors while loading native root certificates for MITM trust bundle");
  EXPECT_EQ(logging::render_value(*events[0].field("native_root_error_count")), "2");
}

TEST(TrustBundle, TrustedCertificateFormIsCutToTheCertificate) {
  Fixture f;
  TestCert cert = make_cert("trusted");
  std::string trust_data("\x30\x03\x02\x01\x05", 5);
  auto trusted_block = [](std::string der) {
    std::string pem = der_to_pem(der);
    std::string out;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
      // Only the armour lines: base64 text can spell "END" by chance.
      if (line.starts_with("-----BEGIN ")) line = "-----BEGIN TRUSTED CERTIFICATE-----";
      if (line.starts_with("-----END ")) line = "-----END TRUSTED CERTIFICATE-----";
      out += line + "\n";
    }
    return out;
  };
  std::string good = f.home.write("trusted.pem", trusted_block(cert.der + trust_data));
  auto list = f.build({{"SSL_CERT_FILE", good}});
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, std::vector<std::string>{cert.der});

  std::string bad = f.home.write("short.pem", trusted_block(cert.der.substr(0, cert.der.size() - 10)));
  auto refused = f.build({{"SSL_CERT_FILE", bad}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "startup CA bundle contained an invalid trusted certificate: " + bad);
}

TEST(TrustBundle, BundleFileErrors) {
  Fixture f;
  std::string key_only = f.home.write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string malformed =
      f.home.write("bad.pem", "-----BEGIN CERTIFICATE-----\n!!notbase64!!\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"", "failed to read startup CA bundle: "},
      {f.home / "missing.pem", "failed to read startup CA bundle: " + f.home / "missing.pem"},
      {key_only, "startup CA bundle contained no certificates: " + key_only},
      {malformed, "failed to parse startup CA bundle: " + malformed},
  };
  for (const auto& c : cases) {
    auto list = f.build({{"NODE_EXTRA_CA_CERTS", c.value}});
    ASSERT_FALSE(list.ok()) << c.value;
    EXPECT_EQ(list.error().message(), c.message);
  }

  std::filesystem::remove(f.ca_path);
  auto no_ca = f.build({});
  ASSERT_FALSE(no_ca.ok());
  EXPECT_EQ(no_ca.error().message().rfind("failed to read managed MITM CA certificate: ", 0), 0u);
}

TEST(TrustBundle, CertificateDirectoriesWithEmptyEntries) {
  Fixture f;
  TestCert one = make_cert("one"), two = make_cert("two");
  f.home.write("d1/aaaaaaaa.0", one.pem);
  f.home.write("d2/bbbbbbbb.1", two.pem);
  logging::ScopedCapture capture;
  auto list = f.build({}, f.home / "d1" + "::" + f.home / "d2" + ":" + f.home / "absent");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{one.der, two.der}));
  std::vector<std::string> paths;
  for (const auto& e : capture.sink().events()) {
    EXPECT_EQ(e.message, "encountered errors while loading startup CA directory");
    paths.push_back(logging::render_value(*e.field("ca_path")));
    EXPECT_EQ(logging::render_value(*e.field("ca_error_count")), "1");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"", f.home / "absent"}));
}

TEST(UpstreamRoots, InvalidCertificatesStayInTheListButNotInTheStore) {
  Fixture f;
  TestCert good = make_cert("good");
  std::string garbage_block = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string bundle = f.home.write("mixed.pem", good.pem + garbage_block);
  auto list = f.build({{"SSL_CERT_FILE", bundle}});
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], "hello");
  EXPECT_NE(trust_bundle_text(*list, f.ca.pem).find(garbage_block), std::string::npos);

  logging::ScopedCapture capture;
  UpstreamRoots roots = build_upstream_roots(*list);
  EXPECT_EQ(roots.der, std::vector<std::string>{good.der});
  EXPECT_EQ(roots.pem, good.pem);
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "ignored invalid platform or startup roots for MITM upstream TLS");
  EXPECT_EQ(logging::render_value(*events[0].field("ignored_root_count")), "1");
}

TEST(MitmUpstreamRootStore, BuildsTheStateFromTheProcessAuthority) {
  TempDir home;
  ScopedEnv quillet_home("QUILLET_HOME", home.path());
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (auto name : kCaBundleVariables) cleared.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
  TestCert extra = make_cert("extra");
  std::string bundle = home.write("extra.pem", extra.pem);
  ScopedEnv cert_file("SSL_CERT_FILE", bundle);
  ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
  FakeTrust empty;

  auto state = mitm_upstream_root_store(false, &empty);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ((*state)->max_body_bytes, 4096u);
  EXPECT_FALSE((*state)->inspect);
  EXPECT_FALSE((*state)->allow_upstream_proxy);
  ASSERT_TRUE((*state)->ca);
  EXPECT_EQ((*state)->upstream_roots->der, std::vector<std::string>{extra.der});
  EXPECT_EQ((*state)->debug_string(), "MitmState { inspect: false, max_body_bytes: 4096, .. }");
  auto again = mitm_upstream_root_store(true, &empty);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ca, (*state)->ca);
  EXPECT_TRUE((*again)->allow_upstream_proxy);

  auto snapshot = startup_ca_dir_from_env();
  EXPECT_EQ(snapshot, (EnvSnapshot{{"SSL_CERT_FILE", bundle}}));
  ScopedEnv empty_value("PIP_CERT", "");
  ScopedEnv dir_value("SSL_CERT_DIR", "/x");
  EXPECT_EQ(startup_ca_bundle_from_env(startup_ca_dir_from_env()),
            (EnvSnapshot{{"SSL_CERT_FILE", bundle}, {"PIP_CERT", ""}}));
}

}  // namespace
}  // namespace quillet::network_proxy
