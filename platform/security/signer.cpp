#include "platform/security/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/file/file.hpp"
#include "platform/security/crypto.hpp"

namespace platform::security {
namespace {

using common::Error;
using common::Result;
using common::Status;
namespace fs = std::filesystem;

bool one_line(const std::string& text) { return text.find('\n') == std::string::npos; }

// The manifest every signature starts from; the caller adds what it seals.
Result<Manifest> base_manifest(const SignOptions& options) {
  if (options.identifier.empty()) return Error("a signature needs an identifier");
  Manifest manifest;
  manifest.identifier = options.identifier;
  manifest.entitlements = options.entitlements;
  if (options.identity) {
    if (options.identity->chain.empty()) return Error("a trust anchor does not sign code");
    manifest.certificates = options.identity->chain;
    manifest.team_identifier = manifest.certificates.front().facts.organizational_unit;
  } else {
    manifest.flags |= kAdhocFlag;
  }
  return manifest;
}

Result<Envelope> seal(const Manifest& manifest, const SignOptions& options) {
  Envelope envelope{encode_manifest(manifest), ""};
  if (options.identity) {
    auto signature = sign(options.identity->private_key, envelope.manifest_text);
    if (!signature) return std::move(signature).error();
    envelope.signature = std::move(signature).value();
  }
  return envelope;
}

Status sign_file(const std::string& path, const SignOptions& options) {
  auto manifest = base_manifest(options);
  if (!manifest) return std::move(manifest).error();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return common::os_error(errno).context("opening " + path);
  auto done = [fd](Status status) {
    ::close(fd);
    return status;
  };
  struct stat info;
  if (::fstat(fd, &info) != 0) return done(common::os_error(errno).context("reading " + path));
  auto embedded = read_embedded(fd);
  if (!embedded) return done(std::move(embedded).error().context("reading the signature of " + path));
  std::uint64_t code_length = embedded->has_value() ? (*embedded)->code_length : info.st_size;
  auto digest = sha256_file(fd, code_length);
  if (!digest) return done(std::move(digest).error());
  manifest->code = hex(*digest);
  auto envelope = seal(*manifest, options);
  if (!envelope) return done(std::move(envelope).error());
  std::string tail = trailer(*envelope);
  if (::ftruncate(fd, static_cast<off_t>(code_length)) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(code_length)) != static_cast<ssize_t>(tail.size())) {
    return done(common::os_error(errno).context("writing the signature of " + path));
  }
  return done({});
}

bool carries_signature(const fs::path& path) {
  if (fs::is_directory(fs::symlink_status(path))) return fs::exists(path / kBundleSignatureFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  auto embedded = read_embedded(fd);
  ::close(fd);
  return embedded && embedded->has_value();
}

Result<std::string> manifest_digest_of(const fs::path& path) {
  Envelope envelope;
  if (fs::is_directory(fs::symlink_status(path))) {
    auto text = file::read_all(path / kBundleSignatureFile);
    if (!text) return std::move(text).error();
    auto decoded = decode_envelope(*text);
    if (!decoded) return std::move(decoded).error();
    envelope = std::move(decoded).value();
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return common::os_error(errno).context(path.string());
    auto embedded = read_embedded(fd);
    ::close(fd);
    if (!embedded || !embedded->has_value()) return Error("nested code lost its signature: " + path.string());
    envelope = (*embedded)->envelope;
  }
  return hex(sha256(envelope.manifest_text));
}

Result<std::string> file_digest(const fs::path& path) {
  if (fs::is_symlink(path)) return hex(sha256("symlink:" + fs::read_symlink(path).string()));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::os_error(errno).context(path.string());
  struct stat info;
  ::fstat(fd, &info);
  auto digest = sha256_file(fd, static_cast<std::uint64_t>(info.st_size));
  ::close(fd);
  if (!digest) return std::move(digest).error();
  return hex(*digest);
}

Status sign_bundle(const std::string& path, const SignOptions& options) {
  auto manifest = base_manifest(options);
  if (!manifest) return std::move(manifest).error();
  std::error_code error;
  fs::path root(path);
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string relative = fs::relative(it->path(), root).string();
    bool directory = it->is_directory() && !it->is_symlink();
    if (relative == kBundleSignatureDir) {
      it.disable_recursion_pending();
    } else if (!it->is_symlink() && carries_signature(it->path())) {
      auto digest = manifest_digest_of(it->path());
      if (!digest) return std::move(digest).error();
      manifest->nested[relative] = std::move(digest).value();
      if (directory) it.disable_recursion_pending();
    } else if (!directory) {
      auto digest = file_digest(it->path());
      if (!digest) return std::move(digest).error();
      manifest->files[relative] = std::move(digest).value();
    }
  }
  if (error) return Error(error.message()).context("listing " + path);
  auto envelope = seal(*manifest, options);
  if (!envelope) return std::move(envelope).error();
  fs::create_directories(root / kBundleSignatureDir, error);
  std::ofstream out(root / kBundleSignatureFile, std::ios::binary | std::ios::trunc);
  out << encode_envelope(*envelope);
  if (!out.flush()) return Error("writing the signature of " + path);
  return {};
}

}  // namespace

Result<Identity> issue_identity(const Identity& issuer, CertificateFacts facts) {
  if (!one_line(facts.subject) || !one_line(facts.organizational_unit)) {
    return Error("certificate fields are single lines");
  }
  for (const auto& marker : facts.markers) {
    if (marker.empty() || marker.find_first_not_of("0123456789.") != std::string::npos) {
      return Error("not an object identifier: " + marker);
    }
  }
  KeyPair keys = generate_key_pair();
  Certificate certificate{std::move(facts), keys.public_key, ""};
  auto signature = sign(issuer.private_key, certificate.signed_bytes());
  if (!signature) return std::move(signature).error().context("issuing the certificate");
  certificate.issuer_signature = std::move(signature).value();
  Identity identity{keys.private_key, {std::move(certificate)}};
  identity.chain.insert(identity.chain.end(), issuer.chain.begin(), issuer.chain.end());
  return identity;
}

Status sign_code(const std::string& path, const SignOptions& options) {
  if (fs::is_directory(path)) return sign_bundle(path, options);
  return sign_file(path, options);
}

}  // namespace platform::security
