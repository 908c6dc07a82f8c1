#include "platform/security/code_signing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/file/file.hpp"
#include "common/file/unique_fd.hpp"
#include "common/testing/cpu_time.hpp"
#include "common/testing/fixtures.hpp"
#include "platform/process_info/process_info.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/signer.hpp"

namespace {

using namespace platform::security;
using testing_support::TempDir;

constexpr const char* kIntermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* kDeveloperMarker = "1.2.840.113635.100.6.1.13";

Identity test_anchor() { return decode_identity(file::read_all(TEST_ANCHOR_IDENTITY).value()).value(); }

class CodeSigningTest : public ::testing::Test {
 protected:
  CodeSigningTest() {
    Identity anchor = test_anchor();
    anchor_public_ = public_key_of(anchor.private_key).value();
    Identity intermediate =
        issue_identity(anchor, {"Developer ID Certification Authority", "", {kIntermediateMarker}}).value();
    developer_ = issue_identity(intermediate,
                                {"Developer ID Application: Jane Doe (ABCDE12345)", "ABCDE12345", {kDeveloperMarker}})
                     .value();
  }

  SignOptions options(std::string identifier = "com.example.app") const {
    return {std::move(identifier), developer_, "{\"com.example.entitled\":true}"};
  }

  // app/ with two files, a nested bundle and a nested signed tool; signed inside out.
  std::string signed_bundle() const {
    dir_.write("app/Contents/Info.plist", "<plist/>");
    dir_.write("app/Contents/Resources/strings.txt", "hello");
    dir_.write("app/Contents/PlugIns/ext/ext.bin", "extension");
    dir_.write("app/Contents/Helpers/tool", "tool code");
    EXPECT_TRUE(sign_code(dir_ / "app/Contents/PlugIns/ext", options("com.example.ext")).ok());
    EXPECT_TRUE(sign_code(dir_ / "app/Contents/Helpers/tool", options("com.example.tool")).ok());
    EXPECT_TRUE(sign_code(dir_ / "app", options()).ok());
    return dir_ / "app";
  }

  common::Status check(const CodeSigning& service, const std::string& path, ValidityFlags flags) const {
    auto code = StaticCode::at_path(path);
    if (!code) return std::move(code).error();
    return service.check_static_validity(*code, nullptr, flags);
  }

  std::string anchor_public_;
  Identity developer_;
  TempDir dir_;
};

TEST_F(CodeSigningTest, BundleManifests) {
  struct Case {
    const char* name;
    std::function<void(const std::string& app)> change;
    ValidityFlags flags;
    bool valid;
  };
  const std::string other_anchor = generate_key_pair().public_key;
  const Case cases[] = {
      {"good", [](const std::string&) {}, {true, true}, true},
      {"changed file",
       [this](const std::string&) { dir_.write("app/Contents/Resources/strings.txt", "hellO"); },
       {},
       false},
      {"removed file", [](const std::string& app) { std::remove((app + "/Contents/Info.plist").c_str()); }, {}, false},
      {"extra file, strict",
       [this](const std::string&) { dir_.write("app/Contents/extra", "x"); },
       {true, true},
       false},
      {"extra file, not strict", [this](const std::string&) { dir_.write("app/Contents/extra", "x"); }, {}, true},
      // The signature folder is not sealed: whatever lies beside the
      // signature file there is an addition, at every level of nesting.
      {"file in the signature folder, strict",
       [this](const std::string&) { dir_.write("app/_CodeSignature/added.sh", "#!/bin/sh\n"); },
       {true, true},
       false},
      {"folder in the signature folder, strict",
       [this](const std::string&) { dir_.write("app/_CodeSignature/more/added.sh", "x"); },
       {true, true},
       false},
      {"link in the signature folder, strict",
       [](const std::string& app) { std::filesystem::create_symlink("signature", app + "/_CodeSignature/alias"); },
       {true, true},
       false},
      {"file in a nested signature folder, strict",
       [this](const std::string&) { dir_.write("app/Contents/PlugIns/ext/_CodeSignature/added.sh", "x"); },
       {true, true},
       false},
      {"file in the signature folder, not strict",
       [this](const std::string&) { dir_.write("app/_CodeSignature/added.sh", "x"); },
       {},
       true},
      {"nested bundle re-signed",
       [this](const std::string& app) {
         ASSERT_TRUE(sign_code(app + "/Contents/PlugIns/ext", options("com.example.other")).ok());
       },
       {},
       false},
      {"nested manifest corrupt",
       [this](const std::string&) {
         dir_.write("app/Contents/PlugIns/ext/_CodeSignature/signature", "{\"manifest\":\"{}\",\"signature\":\"\"}");
       },
       {},
       false},
      {"nested content changed, checked",
       [this](const std::string&) { dir_.write("app/Contents/PlugIns/ext/ext.bin", "extensioN"); },
       {true, false},
       false},
      {"nested content changed, sealed only",
       [this](const std::string&) { dir_.write("app/Contents/PlugIns/ext/ext.bin", "extensioN"); },
       {},
       true},
      {"nested tool changed, checked",
       [this](const std::string& app) {
         std::fstream tool(app + "/Contents/Helpers/tool", std::ios::in | std::ios::out | std::ios::binary);
         tool.put('T');
       },
       {true, false},
       false},
  };
  CodeSigning service(anchor_public_);
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "app");
    std::string app = signed_bundle();
    c.change(app);
    auto status = check(service, app, c.flags);
    EXPECT_EQ(status.ok(), c.valid) << c.name << (status.ok() ? "" : ": " + common::chain_text(status.error()));
  }
  std::filesystem::remove_all(dir_ / "app");
  EXPECT_FALSE(check(CodeSigning(other_anchor), signed_bundle(), {}).ok()) << "wrong anchor";
  EXPECT_FALSE(check(CodeSigning(""), dir_ / "app", {}).ok()) << "no anchor";
}

TEST_F(CodeSigningTest, ManifestPathsNeverLeaveTheBundle) {
  dir_.write("outside", "secret");
  dir_.write("app/a", "a");
  Manifest manifest{"com.example.app", "ABCDE12345", 0, developer_.chain, "", "", {}, {}};
  manifest.files["../outside"] = hex(sha256("secret"));
  Envelope envelope{encode_manifest(manifest), ""};
  envelope.signature = sign(developer_.private_key, envelope.manifest_text).value();
  dir_.write("app/_CodeSignature/signature", encode_envelope(envelope));
  EXPECT_FALSE(check(CodeSigning(anchor_public_), dir_ / "app", {}).ok());
}

TEST_F(CodeSigningTest, SingleFiles) {
  CodeSigning service(anchor_public_);
  auto team = Requirement::parse("anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"").value();
  std::string path = dir_.write("program", std::string(100000, 'x'));
  auto unsigned_code = StaticCode::at_path(path).value();
  EXPECT_FALSE(service.check_static_validity(unsigned_code, nullptr).ok());
  auto nothing = service.signing_information(unsigned_code).value();
  EXPECT_EQ(nothing.identifier, "");
  EXPECT_FALSE(nothing.flags.has_value());

  ASSERT_TRUE(sign_code(path, options()).ok());
  ASSERT_TRUE(sign_code(path, options("com.example.resigned")).ok()) << "a second signature replaces the first";
  auto code = StaticCode::at_path(path).value();
  EXPECT_TRUE(service.check_static_validity(code, &team).ok());
  auto info = service.signing_information(code).value();
  EXPECT_EQ(info.identifier, "com.example.resigned");
  EXPECT_EQ(info.team_identifier, "ABCDE12345");
  EXPECT_EQ(info.flags, 0u);
  ASSERT_EQ(info.certificates.size(), 2u);
  EXPECT_EQ(info.certificates[0].subject, "Developer ID Application: Jane Doe (ABCDE12345)");
  EXPECT_EQ(info.entitlements, "{\"com.example.entitled\":true}");
  auto designated = service.designated_requirement(code).value();
  EXPECT_EQ(designated,
            "identifier \"com.example.resigned\" and anchor apple generic and certificate leaf[subject.OU] = "
            "\"ABCDE12345\"");
  auto parsed = Requirement::parse(designated).value();
  EXPECT_TRUE(service.check_static_validity(code, &parsed).ok());
  EXPECT_FALSE(CodeSigning(generate_key_pair().public_key).check_static_validity(code, nullptr).ok());

  // One byte changed after signing: the cached examination of the same file
  // must not answer for it.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5000);
    file.put('y');
  }
  EXPECT_FALSE(service.check_static_validity(code, nullptr).ok());
  EXPECT_EQ(service.signing_information(code)->identifier, "com.example.resigned");

  ASSERT_TRUE(sign_code(path, {"com.example.adhoc", std::nullopt, ""}).ok());
  EXPECT_TRUE(service.check_static_validity(code, nullptr).ok());
  EXPECT_FALSE(service.check_static_validity(code, &team).ok());
  EXPECT_EQ(service.signing_information(code)->flags, kAdhocFlag);
  EXPECT_FALSE(service.designated_requirement(code).ok());
}

// Until the coarse clock, which stamps file changes, is more than `margin`
// whole seconds past the file's last change.
void wait_until_changed_before(const std::string& path, int margin) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > info.st_ctim.tv_sec + margin) return;
    ::usleep(10000);
  }
}

// A file's identity (device, inode, size, times) stands for its bytes only
// while no one may write them unstamped: bytes written through a writable
// shared mapping whose page was written already change no time. Such a
// mapping made before the check (the file older than any rule of age asks),
// or made after it, must not let an earlier examination answer for bytes
// written since. Where the identity does hold them (a disk of the
// machine's own, no writer), later checks are answered from what the
// first one found, for a fraction of its hashing.
TEST_F(CodeSigningTest, AnExaminationIsRememberedOnlyWhileTheFilesIdentityHoldsItsBytes) {
  constexpr std::size_t kSize = 100000;
  for (bool mapped_before : {true, false}) {
    SCOPED_TRACE(mapped_before ? "mapped before the check" : "mapped after the check");
    CodeSigning service(anchor_public_);
    std::string path = dir_.write(mapped_before ? "before" : "after", std::string(kSize, 'x'));
    ASSERT_TRUE(sign_code(path, options()).ok());
    file::UniqueFd writer;
    char* bytes = nullptr;
    auto map = [&] {
      writer.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(writer);
      void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
      ASSERT_NE(at, MAP_FAILED);
      bytes = static_cast<char*>(at);
    };
    if (mapped_before) {
      map();
      bytes[5000] = 'x';  // the page written once: later writes to it stamp nothing
    }
    wait_until_changed_before(path, 3);
    auto code = StaticCode::at_path(path).value();
    ASSERT_TRUE(service.check_static_validity(code, nullptr).ok());
    ASSERT_TRUE(service.check_static_validity(code, nullptr).ok());
    if (!mapped_before) map();
    bytes[5000] = 'y';
    EXPECT_FALSE(service.check_static_validity(code, nullptr).ok());
    bytes[5000] = 'x';
    EXPECT_TRUE(service.check_static_validity(code, nullptr).ok());
    ::munmap(bytes, kSize);
  }

  CodeSigning service(anchor_public_);
  std::string path = dir_.write("large", std::string(std::size_t{32} << 20, 'x'));
  ASSERT_TRUE(sign_code(path, options()).ok());
  auto code = StaticCode::at_path(path).value();
  {
    file::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!platform::process_info::stored_on_disk(file.get()))
      GTEST_SKIP() << "the test's folder is on no disk of the machine's own";
  }
  wait_until_changed_before(path, 0);
  double start = testing_support::thread_cpu_ms();
  ASSERT_TRUE(service.check_static_validity(code, nullptr).ok());
  double hashing = testing_support::thread_cpu_ms() - start;
  start = testing_support::thread_cpu_ms();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(service.check_static_validity(code, nullptr).ok());
  EXPECT_LT(testing_support::thread_cpu_ms() - start, hashing) << "four later checks hashed it again";
  // A hard link changes the change time, not the bytes: examined again, as valid.
  ASSERT_EQ(::link(path.c_str(), (path + "-link").c_str()), 0);
  EXPECT_TRUE(service.check_static_validity(code, nullptr).ok());
}

TEST_F(CodeSigningTest, RunningCodeOfThisUnsignedTest) {
  auto self = Code::self().value();
  const CodeSigning& service = CodeSigning::shared();
  EXPECT_FALSE(service.check_validity(self, nullptr).ok());
  auto info = service.signing_information(service.static_code(self).value()).value();
  EXPECT_FALSE(info.flags.has_value());
  EXPECT_FALSE(Code::guest({}).ok());
}

}  // namespace
