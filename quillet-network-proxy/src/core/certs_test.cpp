#include "quillet-network-proxy/src/core/certs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::network_proxy {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A CA made in a child process, which holds it until told to exit.
class ChildCa {
 public:
  explicit ChildCa(const std::string& dir) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the two pipe ends: inherited descriptors would keep other
      // children's pipes and the parent's leases open.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != up[1] && fd != down[0]) ::close(fd);
      }
      auto ca = create_managed_mitm_ca(dir);
      std::string path = ca.ok() ? (*ca)->cert_path() : std::string();
      (void)!::write(up[1], path.data(), path.size());
      ::close(up[1]);
      char c;
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char buf[4096];
    ssize_t n;
    while ((n = ::read(up[0], buf, sizeof buf)) > 0) cert_path_.append(buf, static_cast<std::size_t>(n));
    ::close(up[0]);
  }
  ~ChildCa() { exit(); }
  void exit() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& cert_path() const { return cert_path_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string cert_path_;
};

TEST(WriteFileAtomically, WritesOnceAndNeverReplaces) {
  TempDir dir;
  std::string path = dir / "out.pem";
  ASSERT_TRUE(write_file_atomically(path, "one").ok());
  EXPECT_EQ(slurp(path), "one");
  struct stat before {};
  ::stat(path.c_str(), &before);

  // Same bytes: success without touching the file.
  ASSERT_TRUE(write_file_atomically(path, "one").ok());
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  auto mismatch = write_file_atomically(path, "two");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "refusing to reuse existing mismatched file " + path);
  EXPECT_EQ(slurp(path), "one");

  std::string link = dir.symlink("link.pem", path);
  auto via_link = write_file_atomically(link, "one");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().message(), "refusing to reuse symlink " + link);

  auto no_parent = write_file_atomically("bare-name.pem", "x");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "missing parent directory");

  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.pem", "out.pem"}));
  struct stat mode {};
  ::stat(path.c_str(), &mode);
  EXPECT_EQ(mode.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomically, ConcurrentWritersOfTheSameBytesBothSucceed) {
  TempDir dir;
  std::string content(100000, 'x');
  for (int round = 0; round < 10; ++round) {
    std::string path = dir / ("f" + std::to_string(round));
    common::Status a, b;
    std::thread t1([&] { a = write_file_atomically(path, content); });
    std::thread t2([&] { b = write_file_atomically(path, content); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a.ok()) << a.error().message();
    EXPECT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(slurp(path), content);
  }
}

TEST(ManagedArtifacts, NamesDigestsAndDirectory) {
  TempDir dir;
  std::string bytes = "certificate bytes";
  std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dir.mkdir("other");
  struct Case {
    std::string name;
    std::string prefix;
    bool expected;
  };
  const Case cases[] = {
      {"ca-" + digest + ".pem", "ca", true},
      {"ca-bundle-" + digest + ".pem", "ca-bundle", true},
      {"ca-bundle-" + digest + ".pem", "ca", false},
      {"ca-" + upper + ".pem", "ca", false},
      {"ca-" + std::string(64, '0') + ".pem", "ca", false},  // digest does not match
      {"ca-" + digest + ".crt", "ca", false},
      {"ca-" + digest.substr(1) + ".pem", "ca", false},
      {"other/ca-" + digest + ".pem", "ca", false},  // not in the CA directory
  };
  for (const auto& c : cases) {
    std::string path = dir.write(c.name, bytes);
    EXPECT_EQ(is_managed_artifact(path, dir.path(), c.prefix), c.expected) << c.name << " / " << c.prefix;
  }
  EXPECT_FALSE(is_managed_artifact(dir / ("ca-" + sha256_hex("absent") + ".pem"), dir.path(), "ca"));
  auto listed = list_managed_artifacts(dir.path(), "ca");
  EXPECT_EQ(listed, std::vector<std::string>{dir / ("ca-" + digest + ".pem")});
  EXPECT_TRUE(list_managed_artifacts(dir / "missing", "ca").empty());
}

TEST(ManagedArtifacts, LeasePathAndLockFiles) {
  EXPECT_EQ(managed_artifact_lease_path("/d/ca-1.pem"), std::optional<std::string>("/d/.ca-1.pem.lock"));
  EXPECT_EQ(managed_artifact_lease_path("/d/"), std::nullopt);
  EXPECT_EQ(managed_artifact_lease_path("/d/.."), std::nullopt);

  TempDir dir;
  auto opened = open_lock_file(dir / ".x.lock");
  ASSERT_TRUE(opened.ok());
  struct stat st {};
  ::stat((dir / ".x.lock").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string link = dir.symlink(".y.lock", dir / ".x.lock");
  auto refused = open_lock_file(link);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing to use symlink lock file " + link);

  // Shared locks coexist; an exclusive probe from another descriptor fails.
  auto second = open_lock_file(dir / ".x.lock");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(opened->lock_shared(), 0);
  EXPECT_EQ(second->lock_shared(), 0);
  auto probe = open_lock_file(dir / ".x.lock");
  EXPECT_EQ(probe->try_lock_exclusive(), EWOULDBLOCK);
}

TEST(ManagedMitmCa, CertificateFileLeaseAndFields) {
  TempDir home;
  std::string dir = home / "nested/proxy";
  logging::ScopedCapture capture;
  auto ca = create_managed_mitm_ca(dir);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  const std::string& path = (*ca)->cert_path();
  std::string pem = slurp(path);
  EXPECT_EQ(path, dir + "/ca-" + sha256_hex(pem) + ".pem");
  EXPECT_TRUE(fs::exists(dir + "/.ca-" + sha256_hex(pem) + ".pem.lock"));
  EXPECT_TRUE(fs::exists(dir + "/.artifacts.lock"));
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  EXPECT_EQ(pem.find('\r'), std::string::npos);

  X509Ptr cert = pem_to_x509(pem);
  ASSERT_TRUE(cert);
  char cn[128] = {};
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "network_proxy MITM CA");
  EXPECT_EQ(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0))->type, V_ASN1_UTF8STRING);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_pathlen(cert.get()), -1);
  EXPECT_EQ(X509_verify(cert.get(), (*ca)->key()), 1);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);

  // Serial: the key's digest, top bit cleared.
  auto serial = serial_for_key(pub);
  ASSERT_TRUE(serial.ok());
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  std::string encoded(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(encoded.data()));
  BN_free(bn);
  std::string expected = *serial;
  while (!expected.empty() && expected[0] == 0) expected.erase(0, 1);
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(static_cast<unsigned char>((*serial)[0]) & 0x80, 0);

  // 1975-01-01 as UTCTime, 4096-01-01 as GeneralizedTime.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notBefore(cert.get())))),
            "750101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_get0_notAfter(cert.get())))),
            "40960101000000Z");

  auto events = capture.sink().events();
  auto generated = std::find_if(events.begin(), events.end(),
                                [](const auto& e) { return e.message == "generated process-local MITM CA"; });
  ASSERT_NE(generated, events.end());
  EXPECT_EQ(generated->target, "quillet_network_proxy::certs");
  ASSERT_NE(generated->field("cert_path"), nullptr);
  EXPECT_EQ(logging::render_value(*generated->field("cert_path")), path);
  // The key never reaches a log line.
  for (const auto& e : events) EXPECT_EQ(logging::render_line(e).find("PRIVATE"), std::string::npos);
}

TEST(ManagedMitmCa, OneAuthorityPerProcessAndDirectory) {
  TempDir home;
  ScopedEnv env("QUILLET_HOME", home.path());
  std::shared_ptr<const ManagedMitmCa> seen[4];
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      auto ca = managed_mitm_ca_dir();
      if (ca.ok()) slot = *ca;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(seen[0]);
  for (const auto& ca : seen) EXPECT_EQ(ca, seen[0]);
  EXPECT_EQ(quillet::lexical_parent(seen[0]->cert_path()), std::optional<std::string>(home / "proxy"));

  ChildCa other(home / "proxy");
  ASSERT_FALSE(other.cert_path().empty());
  EXPECT_NE(other.cert_path(), seen[0]->cert_path());
  // The child's authority pruned nothing of ours: our lease is held.
  EXPECT_TRUE(fs::exists(seen[0]->cert_path()));
}

TEST(ManagedMitmCa, HomeErrorsAreReportedWithTheirCause) {
  TempDir home;
  std::string file = home.write("file", "x");
  ScopedEnv env("QUILLET_HOME", file);
  auto ca = managed_mitm_ca_dir();
  ASSERT_FALSE(ca.ok());
  EXPECT_EQ(ca.error().message(), "failed to resolve QUILLET_HOME for managed MITM CA");
  EXPECT_EQ(ca.error().chain().at(1), "QUILLET_HOME points to \"" + file + "\", but that path is not a directory");
}

TEST(ManagedMitmCa, PrunesOnlyWhatNoLiveLeaseHolds) {
  TempDir home;
  std::string dir = home / "proxy";
  ChildCa gone(dir);
  ChildCa alive(dir);
  ASSERT_FALSE(gone.cert_path().empty());
  ASSERT_FALSE(alive.cert_path().empty());
  std::string gone_pem = slurp(gone.cert_path());
  std::string alive_pem = slurp(alive.cert_path());
  gone.exit();

  // Bundles: one holding the dead CA only, one holding the live one.
  std::string dead_bundle_text = "\n" + gone_pem;
  std::string live_bundle_text = "\n" + alive_pem;
  std::string dead_bundle = dir + "/ca-bundle-" + sha256_hex(dead_bundle_text) + ".pem";
  std::string live_bundle = dir + "/ca-bundle-" + sha256_hex(live_bundle_text) + ".pem";
  ASSERT_TRUE(write_file_atomically(dead_bundle, dead_bundle_text).ok());
  ASSERT_TRUE(write_file_atomically(live_bundle, live_bundle_text).ok());
  // Edited by hand: its name no longer matches its digest, so it is no artifact.
  std::string edited = dir + "/ca-" + sha256_hex("original") + ".pem";
  home.write("proxy/ca-" + sha256_hex("original") + ".pem", "edited");

  auto ours = create_managed_mitm_ca(dir);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  auto lease_of = [](const std::string& p) { return *managed_artifact_lease_path(p); };
  EXPECT_FALSE(fs::exists(gone.cert_path()));
  EXPECT_FALSE(fs::exists(lease_of(gone.cert_path())));
  EXPECT_FALSE(fs::exists(dead_bundle));
  EXPECT_TRUE(fs::exists(alive.cert_path()));
  EXPECT_TRUE(fs::exists(lease_of(alive.cert_path())));
  EXPECT_TRUE(fs::exists(live_bundle));
  EXPECT_TRUE(fs::exists(edited));
  EXPECT_TRUE(fs::exists((*ours)->cert_path()));
  EXPECT_TRUE(fs::exists(dir + "/.artifacts.lock"));
}

TEST(ManagedMitmCa, SymlinkedLocks) {
  TempDir home;
  std::string dir = home.mkdir("proxy");
  std::string stale;
  {
    ChildCa child(dir);
    stale = child.cert_path();
  }
  // A linked artifacts lock only switches pruning off.
  home.write("elsewhere", "");
  fs::remove(dir + "/.artifacts.lock");
  home.symlink("proxy/.artifacts.lock", home / "elsewhere");
  logging::ScopedCapture capture;
  auto ca = create_managed_mitm_ca(dir);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  EXPECT_TRUE(fs::exists(stale));
  auto messages = capture.sink().messages("quillet_network_proxy::certs");
  EXPECT_EQ(messages.front(),
            "failed to lock managed MITM CA artifacts; skipping pruning: "
            "refusing to use symlink lock file " +
                dir + "/.artifacts.lock");
}

}  // namespace
}  // namespace quillet::network_proxy
