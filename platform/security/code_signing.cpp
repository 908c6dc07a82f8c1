#include "platform/security/code_signing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "common/file/file.hpp"
#include "common/file/unique_fd.hpp"
#include "common/json/reader.hpp"
#include "platform/security/bundle_tree.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/trust_anchor.hpp"

namespace platform::security {

using common::Error;
using common::Result;
using common::Status;
namespace fs = std::filesystem;

struct StaticCode::OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

// What one look at signed code found: the manifest when there is a readable
// signature, and whether everything it seals still holds.
struct CodeSigning::Examined {
  std::optional<Manifest> manifest;
  std::string manifest_digest;
  bool anchored = false;
  Status seal;
};

// Examinations of single files by file identity. Bounded: when full it
// starts again, which costs a rehash of what is still in use.
struct CodeSigning::Cache {
  using Key = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  static constexpr std::size_t kLimit = 256;
  std::mutex mutex;
  std::map<Key, std::shared_ptr<const Examined>> entries;
};

namespace {

// A string of the requirement language.
std::string requirement_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error not_signed() { return Error("code object is not signed at all"); }

// The coarse clock, which stamps a file's change time: whatever changes a
// file after this reading stamps it at this reading or later.
timespec coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Whether the file's last change came strictly before `began`, as the file
// system keeps times: one that keeps whole seconds (a nanosecond part of 0)
// stamps a later change of the same second alike.
bool changed_before(const struct stat& info, timespec began) {
  const timespec& changed = info.st_ctim;
  if (changed.tv_nsec == 0) return changed.tv_sec < began.tv_sec;
  return changed.tv_sec < began.tv_sec || (changed.tv_sec == began.tv_sec && changed.tv_nsec < began.tv_nsec);
}

// Whether anyone may be writing the file open on `fd` (read-only) without
// its times showing it: a read lease, asked for and given back at once, is
// granted only while no one has it open for writing, a writable shared
// mapping included. Past this, whatever writes to it must open it and
// stamps its change time. A process that may not take a lease (neither the
// file's owner nor holding CAP_LEASE) trusts a file of root's that no one
// else may write: only root may open that for writing.
//
// A writer's open while the lease is held signals the holder, the whole
// process, SIGIO by default, whose default is to end it: the signal is
// SIGURG instead, which does nothing unless the process handles it.
bool no_writer(int fd, const struct stat& info) {
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  return errno == EACCES && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the signature's entitlements grant `key` (true).
bool grants(const Manifest& manifest, std::string_view key) {
  if (manifest.entitlements.empty()) return false;
  auto parsed = json::parse_document(manifest.entitlements, json::values_in_line(manifest.entitlements.size()));
  if (!parsed || !parsed->is_object()) return false;
  // A key written twice grants only if every writing of it does: readers
  // that keep the first and readers that keep the last must not differ here.
  bool granted = false;
  for (const auto& member : parsed->members) {
    if (member.key != key) continue;
    if (member.value.kind != json::Kind::Bool || !member.value.boolean) return false;
    granted = true;
  }
  return granted;
}

// The chain and the manifest's signature: true when they lead to the anchor.
Status verify_signer(const Envelope& envelope, const Manifest& manifest, const std::string& anchor) {
  if (manifest.adhoc()) {
    if (!manifest.certificates.empty() || !envelope.signature.empty()) {
      return Error("an ad hoc signature carries certificates");
    }
    return {};
  }
  if (manifest.certificates.empty()) return Error("the signature has no certificates");
  if (anchor.empty()) return Error("this build has no trust anchor");
  const auto& chain = manifest.certificates;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& issuer = i + 1 < chain.size() ? chain[i + 1].public_key : anchor;
    if (!verify(issuer, chain[i].signed_bytes(), chain[i].issuer_signature)) {
      return Error("certificate " + std::to_string(i) + " is not signed by its issuer");
    }
  }
  if (!verify(chain.front().public_key, envelope.manifest_text, envelope.signature)) {
    return Error("the manifest's signature does not match");
  }
  if (manifest.team_identifier != chain.front().facts.organizational_unit) {
    return Error("the team identifier is not the leaf certificate's");
  }
  return {};
}

// Starts an examination from an envelope: manifest read, signer checked.
CodeSigning::Examined* begin(std::shared_ptr<CodeSigning::Examined>& out, const Envelope& envelope,
                             const std::string& anchor) {
  out = std::make_shared<CodeSigning::Examined>();
  auto manifest = decode_manifest(envelope.manifest_text);
  if (!manifest) {
    out->seal = std::move(manifest).error();
    return nullptr;
  }
  out->manifest = std::move(manifest).value();
  out->manifest_digest = hex(sha256(envelope.manifest_text));
  out->seal = verify_signer(envelope, *out->manifest, anchor);
  if (!out->seal) return nullptr;
  out->anchored = !out->manifest->adhoc();
  return out.get();
}

// A manifest's path names a place inside the bundle, never outside it.
bool inside(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (const auto& part : fs::path(relative)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

const std::string& build_trust_anchor() {
  static const std::string anchor = [] {
    auto raw = base64_decode(kTrustAnchorPublicKey);
    return raw && raw->size() == 32 ? std::move(raw).value() : std::string();
  }();
  return anchor;
}

Result<StaticCode> StaticCode::at_path(const std::string& path) {
  StaticCode code;
  code.path_ = path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return common::os_error(errno).context(path);
  if (S_ISDIR(info.st_mode)) {
    code.bundle_ = true;
    return code;
  }
  auto fd = file::open_regular(path, file::FinalLink::Follow);
  if (!fd) return std::move(fd).error();
  code.file_ = std::make_shared<OpenFile>(fd->release());
  return code;
}

Result<Code> Code::self() {
  auto token = process_info::task_audit_token(::getpid());
  if (!token) return std::move(token).error().context("finding the running code");
  return guest(*token);
}

Result<Code> Code::guest(const process_info::AuditToken& token) {
  if (token.pid <= 0 || token.start_time == 0) return Error("the token names no known process");
  Code code;
  code.token_ = token;
  return code;
}

CodeSigning::CodeSigning(std::string anchor_public_key)
    : anchor_(std::move(anchor_public_key)), cache_(std::make_unique<Cache>()) {}
CodeSigning::~CodeSigning() = default;

CodeSigning& CodeSigning::shared() {
  static CodeSigning service(build_trust_anchor());
  return service;
}

Result<StaticCode> CodeSigning::static_code(const Code& code) const {
  auto fd = process_info::open_executable(code.token_);
  if (!fd) return std::move(fd).error().context("finding the code of process " + std::to_string(code.token_.pid));
  StaticCode result;
  result.file_ = std::make_shared<StaticCode::OpenFile>(*fd);
  result.path_ = process_info::executable_path(code.token_);
  return result;
}

std::shared_ptr<const CodeSigning::Examined> CodeSigning::examine(const StaticCode& code, ValidityFlags flags) const {
  return code.bundle_ ? examine_bundle(code.path_, flags) : examine_file(code.file_->fd);
}

std::shared_ptr<const CodeSigning::Examined> CodeSigning::examine_file(int fd) const {
  const timespec began = coarse_now();
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    auto failed = std::make_shared<Examined>();
    failed->seal = common::os_error(errno).context("reading the file's identity");
    return failed;
  }
  Cache::Key key{info.st_dev,          info.st_ino,         info.st_size,        info.st_mtim.tv_sec,
                 info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  {
    std::lock_guard lock(cache_->mutex);
    if (auto found = cache_->entries.find(key); found != cache_->entries.end()) return found->second;
  }
  // Remembered only where this identity provably stands for the bytes about
  // to be read: a disk of the machine's own, no change since `began` (any
  // would stamp the change time at or after it), and no one who could write
  // without a stamp; the identity read again once they are read.
  const bool rememberable = changed_before(info, began) && process_info::stored_on_disk(fd) && no_writer(fd, info);
  std::shared_ptr<Examined> result;
  auto embedded = read_embedded(fd);
  if (!embedded || !embedded->has_value()) {
    result = std::make_shared<Examined>();
    result->seal = embedded ? not_signed() : std::move(embedded).error();
  } else if (Examined* examined = begin(result, (*embedded)->envelope, anchor_)) {
    std::uint64_t length = (*embedded)->code_length;
    auto digest =
        length > kLargestShippedExecutable
            ? Result<Digest>(Error("the code (" + std::to_string(length) + " bytes) is larger than any we ship"))
            : sha256_file(fd, length);
    if (!digest) {
      examined->seal = std::move(digest).error();
    } else if (hex(*digest) != examined->manifest->code) {
      examined->seal = Error("the code has been modified since it was signed");
    }
  }
  struct stat after;
  if (!rememberable || ::fstat(fd, &after) != 0 || !same_identity(info, after)) return result;
  std::lock_guard lock(cache_->mutex);
  if (cache_->entries.size() >= Cache::kLimit) cache_->entries.clear();
  cache_->entries.emplace(key, result);
  return result;
}

std::shared_ptr<const CodeSigning::Examined> CodeSigning::examine_bundle(const std::string& path,
                                                                         ValidityFlags flags) const {
  std::shared_ptr<Examined> result;
  auto broken = [&](Error error) {
    result = std::make_shared<Examined>();
    result->seal = std::move(error);
    return result;
  };
  auto bundle = open_bundle(path);
  if (!bundle) return broken(std::move(bundle).error());
  auto text = bundle_signature(bundle->get());
  if (!text) return broken(std::move(text).error());
  if (!text->has_value()) return broken(not_signed());
  auto envelope = decode_envelope(**text);
  if (!envelope) return broken(std::move(envelope).error());
  Examined* examined = begin(result, *envelope, anchor_);
  if (examined == nullptr) return result;
  const Manifest& manifest = *examined->manifest;
  auto fail = [&](Error error) {
    examined->seal = std::move(error);
    return result;
  };
  for (const auto& [relative, digest] : manifest.files) {
    if (!inside(relative)) return fail(Error("a sealed path leaves the bundle: " + relative));
    auto actual = sealed_digest(bundle->get(), relative);
    if (!actual) return fail(std::move(actual).error());
    if (*actual != digest) return fail(Error("a sealed file has been modified: " + relative));
  }
  for (const auto& [relative, digest] : manifest.nested) {
    if (!inside(relative)) return fail(Error("a nested path leaves the bundle: " + relative));
    auto nested = nested_envelope(bundle->get(), relative);
    if (!nested) return fail(std::move(nested).error().context("nested code " + relative));
    if (!nested->has_value()) return fail(not_signed().context("nested code " + relative));
    if (hex(sha256((*nested)->manifest_text)) != digest) {
      return fail(Error("nested code has been replaced: " + relative));
    }
    if (flags.check_nested) {
      auto code = StaticCode::at_path(path + "/" + relative);
      if (!code) return fail(std::move(code).error().context("nested code " + relative));
      auto inner = examine(*code, flags);
      if (!inner->seal) return fail(Error(inner->seal.error()).context("nested code " + relative));
    }
  }
  if (flags.strict) {
    // Every entry by its own name: a link is sealed as a link, so one that
    // the manifest does not list is an addition whatever it resolves to.
    // The signature folder holds the signature file and nothing else: it is
    // not sealed itself, so anything beside that file would ride along unchecked.
    const std::string signature_folder = std::string(kBundleSignatureDir) + "/";
    auto walked = walk_bundle(bundle->get(), [&](const BundleEntry& entry) -> Result<Walk> {
      if (entry.relative == kBundleSignatureDir && entry.kind == EntryKind::Directory) return Walk::Descend;
      if (entry.relative.starts_with(signature_folder)) {
        if (entry.relative == kBundleSignatureFile && entry.kind == EntryKind::File) return Walk::Descend;
        return Error("a file was added to the bundle: " + entry.relative);
      }
      if (manifest.nested.count(entry.relative) != 0) return Walk::Skip;
      if (entry.kind == EntryKind::Directory) return Walk::Descend;
      if (manifest.files.count(entry.relative) == 0) return Error("a file was added to the bundle: " + entry.relative);
      return Walk::Descend;
    });
    if (!walked) return fail(std::move(walked).error());
  }
  return result;
}

Status CodeSigning::check(const Examined& examined, const Requirement* requirement) const {
  if (!examined.seal) return examined.seal.error();
  if (requirement == nullptr) return {};
  RequirementSubject subject{examined.anchored, examined.manifest->identifier, {}};
  for (const auto& certificate : examined.manifest->certificates) subject.chain.push_back(certificate.facts);
  if (!requirement->satisfied_by(subject)) return Error("the code does not satisfy the requirement");
  return {};
}

Result<SigningInformation> CodeSigning::signing_information(const StaticCode& code) const {
  auto examined = examine(code, {});
  SigningInformation info;
  if (!examined->manifest) return info;
  const Manifest& manifest = *examined->manifest;
  info.identifier = manifest.identifier;
  info.team_identifier = manifest.team_identifier;
  info.flags = manifest.flags;
  for (const auto& certificate : manifest.certificates) info.certificates.push_back(certificate.facts);
  info.entitlements = manifest.entitlements;
  info.unique = examined->manifest_digest;
  return info;
}

Status CodeSigning::check_static_validity(const StaticCode& code, const Requirement* requirement,
                                          ValidityFlags flags) const {
  return check(*examine(code, flags), requirement);
}

Status CodeSigning::check_validity(const Code& code, const Requirement* requirement) const {
  auto fd = process_info::open_executable(code.token_);
  if (!fd) return std::move(fd).error().context("finding the code of process " + std::to_string(code.token_.pid));
  file::UniqueFd program(*fd);
  return check_running(code.token_, program.get(), requirement);
}

Status CodeSigning::check_running(const process_info::AuditToken& token, int program_fd,
                                  const Requirement* requirement) const {
  auto mount = process_info::file_mount(program_fd);
  if (!mount) return Error("its program's mount cannot be told: " + common::chain_text(mount.error()));
  if (*mount == process_info::FileMount::fuse) return Error("its program lies on a FUSE file system");
  if (*mount == process_info::FileMount::foreign) return Error("its program lies on a mount of another namespace");
  auto examined = examine_file(program_fd);
  if (Status valid = check(*examined, requirement); !valid) return valid;
  auto running = process_info::running_code(token, program_fd);
  if (!running) return Error("what it runs cannot be told: " + common::chain_text(running.error()));
  if (!running->foreign.empty()) return Error(running->foreign);
  if (!running->unfiled.empty() && !grants(*examined->manifest, kAllowJitEntitlement))
    return Error("it runs code no file holds (" + running->unfiled + ") and its signature grants no JIT");
  return {};
}

Result<std::string> CodeSigning::designated_requirement(const StaticCode& code) const {
  auto examined = examine(code, {});
  if (!examined->manifest) return not_signed();
  const Manifest& manifest = *examined->manifest;
  if (manifest.adhoc()) return Error("ad hoc code has no designated requirement");
  std::string text = "identifier " + requirement_string(manifest.identifier) + " and anchor apple generic";
  if (!manifest.team_identifier.empty())
    text += " and certificate leaf[subject.OU] = " + requirement_string(manifest.team_identifier);
  return text;
}

std::int32_t status_of(const common::Error& error) {
  const std::string& message = error.message();
  auto starts = [&](std::string_view prefix) { return message.rfind(prefix, 0) == 0; };
  if (message == not_signed().message()) return -67062;
  if (starts("a sealed ") || starts("a file was added") || starts("nested code") || starts("a nested path")) {
    return -67054;
  }
  if (starts("the code does not satisfy")) return -67050;
  return -67061;
}

}  // namespace platform::security
