#include "platform/security/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/security/bundle_tree.hpp"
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

Status sign_bundle(const std::string& path, const SignOptions& options) {
  auto manifest = base_manifest(options);
  if (!manifest) return std::move(manifest).error();
  auto bundle = open_bundle(path);
  if (!bundle) return std::move(bundle).error();
  // Entries by their own names: a link is sealed as its target's text, and
  // one that leads out of the bundle is refused, as a check would refuse it.
  auto walked = walk_bundle(bundle->get(), [&](const BundleEntry& entry) -> Result<Walk> {
    if (entry.relative == kBundleSignatureDir) return Walk::Skip;
    if (entry.kind != EntryKind::Link) {
      // A file whose signature does not read is sealed as a plain file.
      auto nested = nested_envelope(bundle->get(), entry.relative);
      if (!nested && entry.kind == EntryKind::Directory) return std::move(nested).error();
      if (nested && nested->has_value()) {
        manifest->nested[entry.relative] = hex(sha256((*nested)->manifest_text));
        return Walk::Skip;
      }
      if (entry.kind == EntryKind::Directory) return Walk::Descend;
    }
    auto digest = sealed_digest(bundle->get(), entry.relative);
    if (!digest) return std::move(digest).error();
    manifest->files[entry.relative] = std::move(digest).value();
    return Walk::Skip;
  });
  if (!walked) return std::move(walked).error().context("signing " + path);
  auto envelope = seal(*manifest, options);
  if (!envelope) return std::move(envelope).error();
  std::error_code error;
  fs::path root(path);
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
