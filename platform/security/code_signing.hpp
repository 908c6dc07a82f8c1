#pragma once
// The code-signing service: the code of the running process and of a guest
// process by its audit token, static code of a file or bundle, its signing
// information, static and dynamic validity against a requirement, and the
// designated requirement.
//
// Validity means: the manifest is signed by the leaf key, each certificate by
// the next and the last by the trust anchor (ad hoc signatures have neither),
// and every sealed byte still hashes as the manifest says. The examination of
// a file is remembered by the file's identity (device, inode, size, change and
// modification times), so repeated checks of an unchanged executable cost a
// stat, only where that identity provably stands for the bytes that were
// read: the file lies on a disk of the machine's own
// (`process_info::stored_on_disk`: no image, memory, overlay, FUSE or network
// file system, whose files may change with no trace in their stat), it last
// changed before the examination began (a change after that stamps its
// change time anew), no one could write it unstamped (a read lease is
// granted for an instant: no one has it open for writing, a writable shared
// mapping included), and its identity is the same once it has been read.
// Only the first examination of a file changed within the clock's last tick
// is not remembered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "platform/process_info/process_info.hpp"
#include "platform/security/manifest.hpp"
#include "platform/security/requirement.hpp"

namespace platform::security {

// No executable we ship comes near this size. Code that claims more is
// refused before a byte of it is hashed: otherwise whoever starts a program
// (a sparse file of a terabyte costs its maker nothing) could hold every
// examiner of it for as long as the hashing of that size takes.
inline constexpr std::uint64_t kLargestShippedExecutable = std::uint64_t{512} * 1024 * 1024;

// The entitlement that lets a signed program run code no file holds (a
// JIT's, as node's): granted, such code beside the program does not make
// the running process unsigned.
inline constexpr std::string_view kAllowJitEntitlement = "com.apple.security.cs.allow-jit";

// The trust anchor compiled into this build (the test anchor in test
// builds); empty when the build has none, in which case no certificate
// signature validates.
const std::string& build_trust_anchor();

// Code on disk: a single signed file, or a bundle directory.
class StaticCode {
 public:
  static common::Result<StaticCode> at_path(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  friend class CodeSigning;
  struct OpenFile;
  std::string path_;
  bool bundle_ = false;
  std::shared_ptr<OpenFile> file_;  // a single file, held open
};

// Running code: a process pinned by its audit token.
class Code {
 public:
  // The running process itself.
  static common::Result<Code> self();
  static common::Result<Code> guest(const process_info::AuditToken& token);

  const process_info::AuditToken& token() const { return token_; }

 private:
  friend class CodeSigning;
  process_info::AuditToken token_;
};

struct SigningInformation {
  std::string identifier;
  std::string team_identifier;
  std::optional<std::uint32_t> flags;          // absent for unsigned code
  std::vector<CertificateFacts> certificates;  // leaf first
  std::string entitlements;                    // JSON object text; empty when none
  std::string unique;                          // hex digest of the manifest
};

struct ValidityFlags {
  bool check_nested = false;  // validate nested code fully, not only its seal
  bool strict = false;        // a bundle holds no file its manifest does not list
};

class CodeSigning {
 public:
  explicit CodeSigning(std::string anchor_public_key);
  ~CodeSigning();
  // The service over the build's trust anchor, shared by the process.
  static CodeSigning& shared();

  common::Result<StaticCode> static_code(const Code& code) const;
  // Unsigned code has information too: everything empty, no flags.
  common::Result<SigningInformation> signing_information(const StaticCode& code) const;
  common::Status check_static_validity(const StaticCode& code, const Requirement* requirement,
                                       ValidityFlags flags = {}) const;
  // The running code: the executable the process names (`check_running`).
  common::Status check_validity(const Code& code, const Requirement* requirement) const;
  // The code the process the token names runs, `program_fd` being the file
  // it names as its executable, opened through /proc/<pid>/exe. Valid when:
  // the file lies on a mount of this namespace that is not FUSE (judged
  // before a byte of it is read: what such a file system serves this
  // reader need not be what the process runs); its signature is valid and
  // meets the requirement; and the process runs nothing but that file and
  // the system's own libraries (`process_info::running_code`), besides code
  // no file holds only when the signature grants kAllowJitEntitlement. The
  // file is read once for both the signature and the grant. Shared by
  // every examiner of peers, the lid daemon's and originprobe's.
  common::Status check_running(const process_info::AuditToken& token, int program_fd,
                               const Requirement* requirement) const;
  common::Result<std::string> designated_requirement(const StaticCode& code) const;

  struct Examined;  // what one look at signed code found

 private:
  struct Cache;
  std::shared_ptr<const Examined> examine(const StaticCode& code, ValidityFlags flags) const;
  std::shared_ptr<const Examined> examine_file(int fd) const;
  std::shared_ptr<const Examined> examine_bundle(const std::string& path, ValidityFlags flags) const;
  common::Status check(const Examined& examined, const Requirement* requirement) const;

  std::string anchor_;
  std::unique_ptr<Cache> cache_;
};

// The Security framework's status for a failed validity check, for callers
// that print it: -67062 unsigned, -67054 a sealed resource missing, modified
// or added, -67050 a requirement not met, -67061 any other broken signature.
std::int32_t status_of(const common::Error& error);

}  // namespace platform::security
