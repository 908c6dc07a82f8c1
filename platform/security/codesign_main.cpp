// tamsel-codesign: makes identities, signs files and bundles, and shows and
// checks signatures against this build's trust anchor.
//
//   tamsel-codesign new-anchor IDENTITY            prints the anchor's public key
//   tamsel-codesign issue ISSUER IDENTITY --subject TEXT [--ou TEAM] [--marker OID]...
//   tamsel-codesign sign PATH --identifier ID (--identity IDENTITY | --adhoc) [--entitlements FILE]
//   tamsel-codesign verify PATH [--strict] [--nested] [--requirement TEXT]
//   tamsel-codesign display PATH                   prints the signing information as JSON

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "common/file/file.hpp"
#include "common/log/log.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/signer.hpp"

namespace {

using common::Error;
using common::Result;
using common::Status;
using namespace platform::security;

constexpr const char* kUsage =
    "usage: tamsel-codesign new-anchor IDENTITY\n"
    "       tamsel-codesign issue ISSUER IDENTITY --subject TEXT [--ou TEAM] [--marker OID]...\n"
    "       tamsel-codesign sign PATH --identifier ID (--identity IDENTITY | --adhoc) [--entitlements FILE]\n"
    "       tamsel-codesign verify PATH [--strict] [--nested] [--requirement TEXT]\n"
    "       tamsel-codesign display PATH\n";

struct UsageError {};

// Identities and entitlements are small JSON texts.
constexpr std::size_t kMaxInputFile = 1 << 20;

Error cannot_write(const std::string& path, int error) {
  return Error("cannot write " + path + ": " + std::strerror(error));
}

// An identity holds a private key: it is written only by its owner's hand,
// for its owner's eyes. A new file of mode 0600 beside the target, made
// afresh (never one another user made or a link leads to), then renamed over
// it, so a link or someone else's file at the name is replaced, not written
// through, and a reader never sees half a key.
Status write_private(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temporary;
  file::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    unsigned long long nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return cannot_write(path, errno);
    temporary = folder + "/." + target.filename().string() + "." + std::to_string(nonce) + ".tmp";
    fd = file::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return cannot_write(path, errno);
  }
  if (fd.get() < 0) return cannot_write(path, EEXIST);
  int error = 0;
  // The mode asked of open is narrowed by the umask, never widened: set it.
  if (::fchmod(fd.get(), 0600) != 0) error = errno;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return cannot_write(path, error);
  }
  return {};
}

Result<Identity> read_identity(const std::string& path) {
  auto text = file::read_bounded(path, kMaxInputFile);
  if (!text) return std::move(text).error();
  auto identity = decode_identity(*text);
  if (!identity) return std::move(identity).error().context(path);
  return identity;
}

// Options after the positional arguments: flags, and values that may repeat.
struct Options {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;

  std::string value(const std::string& name) const {
    for (const auto& [key, v] : values) {
      if (key == name) return v;
    }
    return "";
  }
  bool flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

Options parse(int argc, char** argv, const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
      if (i + 1 >= argc) throw UsageError{};
      options.values.emplace_back(arg, argv[++i]);
    } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      options.flags.push_back(arg);
    } else if (arg.rfind("--", 0) == 0) {
      throw UsageError{};
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

Status run(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "new-anchor") {
    auto options = parse(argc, argv, {}, {});
    if (options.positional.size() != 1) throw UsageError{};
    KeyPair keys = generate_key_pair();
    if (auto status = write_private(options.positional[0], encode_identity({keys.private_key, {}})); !status)
      return status;
    std::cout << base64_encode(keys.public_key) << "\n";
    return {};
  }
  if (command == "issue") {
    auto options = parse(argc, argv, {"--subject", "--ou", "--marker"}, {});
    if (options.positional.size() != 2 || options.value("--subject").empty()) throw UsageError{};
    auto issuer = read_identity(options.positional[0]);
    if (!issuer) return std::move(issuer).error();
    CertificateFacts facts{options.value("--subject"), options.value("--ou"), {}};
    for (const auto& [key, v] : options.values) {
      if (key == "--marker") facts.markers.push_back(v);
    }
    auto identity = issue_identity(*issuer, std::move(facts));
    if (!identity) return std::move(identity).error();
    return write_private(options.positional[1], encode_identity(*identity));
  }
  if (command == "sign") {
    auto options = parse(argc, argv, {"--identifier", "--identity", "--entitlements"}, {"--adhoc"});
    bool adhoc = options.flag("--adhoc");
    if (options.positional.size() != 1 || adhoc == !options.value("--identity").empty()) throw UsageError{};
    SignOptions sign{options.value("--identifier"), std::nullopt, ""};
    if (!adhoc) {
      auto identity = read_identity(options.value("--identity"));
      if (!identity) return std::move(identity).error();
      sign.identity = std::move(identity).value();
    }
    if (!options.value("--entitlements").empty()) {
      auto text = file::read_bounded(options.value("--entitlements"), kMaxInputFile);
      if (!text) return std::move(text).error();
      sign.entitlements = std::move(text).value();
    }
    return sign_code(options.positional[0], sign);
  }
  if (command == "verify" || command == "display") {
    auto options = parse(argc, argv, {"--requirement"}, {"--strict", "--nested"});
    if (options.positional.size() != 1) throw UsageError{};
    auto code = StaticCode::at_path(options.positional[0]);
    if (!code) return std::move(code).error();
    const CodeSigning& service = CodeSigning::shared();
    if (command == "display") {
      auto info = service.signing_information(*code);
      if (!info) return std::move(info).error();
      nlohmann::ordered_json out = {{"identifier", info->identifier}, {"teamIdentifier", info->team_identifier}};
      out["flags"] = info->flags ? nlohmann::ordered_json(*info->flags) : nullptr;
      out["certificates"] = nlohmann::ordered_json::array();
      for (const auto& c : info->certificates) {
        out["certificates"].push_back(
            {{"subject", c.subject}, {"organizationalUnit", c.organizational_unit}, {"markers", c.markers}});
      }
      out["entitlements"] = info->entitlements;
      out["unique"] = info->unique;
      auto designated = service.designated_requirement(*code);
      out["designatedRequirement"] = designated ? designated.value() : "";
      std::cout << out.dump(2) << "\n";
      return {};
    }
    std::optional<Requirement> requirement;
    if (std::string text = options.value("--requirement"); !text.empty()) {
      auto parsed = Requirement::parse(text);
      if (!parsed) return std::move(parsed).error();
      requirement = std::move(parsed).value();
    }
    ValidityFlags flags{options.flag("--nested"), options.flag("--strict")};
    auto status = service.check_static_validity(*code, requirement ? &*requirement : nullptr, flags);
    if (!status) return std::move(status).error().context(options.positional[0] + ": invalid");
    std::cout << options.positional[0] << ": valid\n";
    return {};
  }
  throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto status = run(argc, argv);
    if (!status) {
      logging::print_lines(common::report(status.error()));
      return 1;
    }
    return 0;
  } catch (const UsageError&) {
    logging::print_lines(kUsage);
    return 64;
  }
}
