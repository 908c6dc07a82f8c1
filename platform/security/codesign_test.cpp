// tamsel-codesign as its users run it: identities made, a bundle signed
// inside out, its signature shown and checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/file/file.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::security;
using testing_support::run;
using testing_support::TempDir;

testing_support::RunResult codesign(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), TAMSEL_CODESIGN);
  testing_support::RunOptions options;
  if (!cwd.empty()) options.cwd = cwd;
  return run(args, options);
}

// A bundle in `dir`/app, signed ad hoc (valid in every build), verified the
// strict way from `dir` by its relative name.
class CodesignBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("app/Contents/Info.plist", "<plist/>");
    dir.write("app/Contents/MacOS/app", "main program");
    dir.write("app/Contents/Resources/strings.txt", "hello");
    dir.write("app/Contents/PlugIns/ext/ext.bin", "extension");
    dir.symlink("app/Contents/Current", "Resources");
    ASSERT_EQ(codesign({"sign", "app/Contents/PlugIns/ext", "--identifier", "com.example.ext", "--adhoc"}, dir.path())
                  .exit_code,
              0);
    auto signed_app = codesign({"sign", "app", "--identifier", "com.example.app", "--adhoc"}, dir.path());
    ASSERT_EQ(signed_app.exit_code, 0) << signed_app.err;
    ASSERT_EQ(verify().exit_code, 0) << verify().err;
  }

  testing_support::RunResult verify() const { return codesign({"verify", "app", "--strict", "--nested"}, dir.path()); }

  // The verifier's refusal: exit 1 and the reason it gave.
  void expect_refused(const std::string& reason) const {
    auto result = verify();
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.err.find("Error: app: invalid"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << "want: " << reason << "\n" << result.err;
  }

  // An ad hoc manifest written by hand: what a signer that sealed anything
  // at all would have made.
  void seal_by_hand(const std::map<std::string, std::string>& links) const {
    Manifest manifest{"com.example.app", "", kAdhocFlag, {}, "", "", {}, {}};
    for (const auto& [relative, target] : links) manifest.files[relative] = hex(sha256("symlink:" + target));
    for (const char* file : {"Contents/Info.plist", "Contents/MacOS/app"}) {
      manifest.files[file] = hex(sha256(file::read_all(dir / (std::string("app/") + file)).value()));
    }
    dir.write("app/_CodeSignature/signature", encode_envelope({encode_manifest(manifest), ""}));
  }

  TempDir dir;
};

TEST(Codesign, IdentitiesSigningAndChecks) {
  TempDir dir;
  std::string anchor = dir / "anchor.json";
  auto made = codesign({"new-anchor", anchor});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out.size(), 45u) << "base64 of a 32-byte public key and a line feed";
  std::string leaf = dir / "leaf.json";
  auto issued = codesign({"issue", anchor, leaf, "--subject", "Developer ID Application: Jane Doe (T1)", "--ou", "T1",
                          "--marker", "1.2.3"});
  ASSERT_EQ(issued.exit_code, 0) << issued.err;

  dir.write("app/Contents/Info.plist", "<plist/>");
  dir.write("app/Contents/Helpers/tool", "tool");
  dir.write("entitlements.json", "{\"com.example.entitled\":true}");
  ASSERT_EQ(
      codesign({"sign", dir / "app/Contents/Helpers/tool", "--identifier", "com.example.tool", "--adhoc"}).exit_code,
      0);
  auto signed_app = codesign({"sign", dir / "app", "--identifier", "com.example.app", "--identity", leaf,
                              "--entitlements", dir / "entitlements.json"});
  ASSERT_EQ(signed_app.exit_code, 0) << signed_app.err;

  auto shown = codesign({"display", dir / "app"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"identifier\": \"com.example.app\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"teamIdentifier\": \"T1\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"designatedRequirement\": \"identifier \\\"com.example.app\\\" and anchor apple generic "
                           "and certificate leaf[subject.OU] = \\\"T1\\\"\""),
            std::string::npos)
      << shown.out;

  // This anchor is not the build's (an optimised build may have none at
  // all): the ad hoc tool validates, the app does not.
  EXPECT_EQ(codesign({"verify", dir / "app/Contents/Helpers/tool"}).exit_code, 0);
  auto refused = codesign({"verify", dir / "app", "--nested"});
  EXPECT_EQ(refused.exit_code, 1);
  const char* reason = build_trust_anchor().empty() ? "this build has no trust anchor" : "is not signed by its issuer";
  EXPECT_NE(refused.err.find(reason), std::string::npos) << refused.err;
  auto unparsable = codesign({"verify", dir / "app", "--requirement", "anchor trusted"});
  EXPECT_EQ(unparsable.exit_code, 1);
  EXPECT_NE(unparsable.err.find("parsing the requirement"), std::string::npos) << unparsable.err;

  EXPECT_EQ(codesign({"sign", dir / "app", "--identifier", "x"}).exit_code, 64) << "neither identity nor --adhoc";
  EXPECT_EQ(codesign({"frobnicate"}).exit_code, 64);
}

// An identity holds a private key: whatever the umask and whatever lay at the
// name (a link to another file, a file another user made and can still
// read), the key is a new file of the caller's, 0600, and nothing else
// changed.
TEST(Codesign, IdentitiesAreWrittenForTheirOwnerAlone) {
  TempDir dir;
  mode_t before = ::umask(022);
  ASSERT_EQ(codesign({"new-anchor", dir / "anchor.json"}).exit_code, 0);
  dir.write("victim", "kept");
  dir.write("theirs", "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0644), 0);
  ASSERT_EQ(::link((dir / "theirs").c_str(), (dir / "their-other-name").c_str()), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
  } cases[] = {
      {"a new name", [](const std::string&) {}},
      {"a link to another file", [&](const std::string& at) { ASSERT_EQ(::symlink("victim", at.c_str()), 0); }},
      {"a dangling link", [&](const std::string& at) { ASSERT_EQ(::symlink("nowhere", at.c_str()), 0); }},
      {"another user's file",
       [&](const std::string& at) { ASSERT_EQ(::link((dir / "theirs").c_str(), at.c_str()), 0); }},
  };
  int made = 0;
  for (const auto& c : cases) {
    for (const char* command : {"new-anchor", "issue"}) {
      std::string at = dir / ("key-" + std::to_string(made++) + ".json");
      c.place(at);
      auto result = std::string(command) == "issue"
                        ? codesign({"issue", dir / "anchor.json", at, "--subject", "Developer ID Application: J (T1)"})
                        : codesign({"new-anchor", at});
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << command << ": " << result.err;
      struct stat info {};
      ASSERT_EQ(::lstat(at.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name << ": " << command;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name << ": " << command;
      EXPECT_EQ(info.st_uid, ::geteuid()) << c.name << ": " << command;
      EXPECT_TRUE(decode_identity(file::read_all(at).value()).ok()) << c.name << ": " << command;
    }
  }
  ::umask(before);
  EXPECT_EQ(file::read_all(dir / "victim").value(), "kept");
  EXPECT_EQ(file::read_all(dir / "their-other-name").value(), "theirs");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // A folder at the name is no place for a key; nothing is left beside it.
  dir.mkdir("folder.json");
  EXPECT_EQ(codesign({"new-anchor", dir / "folder.json"}).exit_code, 1);
  EXPECT_TRUE(fs::is_empty(dir / "folder.json"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().extension() == ".tmp") left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

// An added link is an entry of its own, whatever it resolves to: here a
// sealed file of the bundle itself, reached through one or more hops that
// lie outside it. The refusal names the link, not what it leads to.
TEST_F(CodesignBundle, AnAddedLinkToASealedFileIsAnAddition) {
  const std::string sealed = dir / "app/Contents/MacOS/app";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> hops;  // outside links, made in order
    std::string link_target;                                // of the link added inside
  } cases[] = {
      {"straight to the sealed file", {}, sealed},
      {"one outside hop", {{"hop", sealed}}, dir / "hop"},
      {"three outside hops, relative",
       {{"hops/c", "../app/Contents/MacOS/app"}, {"hops/b", "c"}, {"hops/a", "b"}},
       "../../../hops/a"},
      {"in the bundle's own terms", {}, "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "hop");
    fs::remove_all(dir / "hops");
    for (const auto& [at, target] : c.hops) dir.symlink(at, target);
    dir.symlink("app/Contents/MacOS/helper", c.link_target);
    ASSERT_TRUE(fs::exists(dir / "app/Contents/MacOS/helper")) << "the link resolves";
    expect_refused("a file was added to the bundle: Contents/MacOS/helper");
    fs::remove(dir / "app/Contents/MacOS/helper");
  }
  // A folder of the bundle swapped for a link to a copy of itself elsewhere.
  fs::rename(dir / "app/Contents/MacOS", dir / "copy");
  dir.symlink("app/Contents/MacOS", dir / "copy");
  expect_refused("a sealed file is a symbolic link or lies behind one: Contents/MacOS/app");
}

TEST_F(CodesignBundle, ASealedLinkMustStayInsideTheBundle) {
  dir.write("outside/secret", "outside");
  fs::remove_all(dir / "app/Contents/Resources");
  fs::remove_all(dir / "app/Contents/PlugIns");
  fs::remove(dir / "app/Contents/Current");
  dir.mkdir("app/Contents/Frameworks/Versions/A");
  const std::map<std::string, std::string> inside = {{"Contents/Frameworks/Versions/Current", "A"},
                                                     {"Contents/Frameworks/Resources", "Versions/Current"}};
  for (const auto& [relative, target] : inside) dir.symlink("app/" + relative, target);
  const struct {
    const char* name;
    std::map<std::string, std::string> links;
    const char* reason;  // nullptr: valid
  } cases[] = {
      {"links that stay inside", {}, nullptr},
      {"an absolute target", {{"Contents/data", dir / "outside/secret"}}, "Contents/data"},
      {"up and out", {{"Contents/data", "../../outside/secret"}}, "Contents/data"},
      {"out through a second sealed link",
       {{"Contents/data", "up/outside/secret"}, {"Contents/up", "../.."}},
       "Contents/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = inside;
    for (const auto& [relative, target] : c.links) {
      dir.symlink("app/" + relative, target);
      links[relative] = target;
    }
    seal_by_hand(links);
    if (c.reason == nullptr) {
      auto result = verify();
      EXPECT_EQ(result.exit_code, 0) << result.err;
    } else {
      expect_refused(std::string("a symbolic link leaves the bundle: ") + c.reason);
      auto loose = codesign({"verify", "app"}, dir.path());
      EXPECT_EQ(loose.exit_code, 1) << "not only the strict check: " << loose.out;
    }
    for (const auto& [relative, target] : c.links) fs::remove(dir / ("app/" + relative));
  }
  // The signer refuses to seal what a check would refuse.
  dir.symlink("app/Contents/data", "../../outside/secret");
  auto refused = codesign({"sign", "app", "--identifier", "com.example.app", "--adhoc"}, dir.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("a symbolic link leaves the bundle: Contents/data"), std::string::npos) << refused.err;
}

// A signature file from a hostile bundle: a link to a device, a FIFO that no
// one writes, a sparse file of 4 GB. Each is a clear refusal, never a wait
// or an allocation of what the file claims to hold.
TEST_F(CodesignBundle, SignatureFilesThatAreNotSmallRegularFilesAreRefused) {
  const std::string signatures[] = {"app/_CodeSignature/signature",
                                    "app/Contents/PlugIns/ext/_CodeSignature/signature"};
  const struct {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;
  } cases[] = {
      {"a link to /dev/zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "the signature file is a symbolic link or lies behind one"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "the signature file is not a regular file"},
      {"a 4 GB sparse file",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
         ::close(fd);
       },
       "larger than 33554432 bytes"},
  };
  for (const auto& signature : signatures) {
    const std::string original = file::read_all(dir / signature).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(signature + ": " + c.name);
      fs::remove(dir / signature);
      c.make(dir / signature);
      expect_refused(c.reason);
    }
    fs::remove(dir / signature);
    dir.write(signature, original);
    ASSERT_EQ(verify().exit_code, 0);
  }
}

}  // namespace
