#pragma once
// The import itself, without Node-API: the token checked and redeemed with
// the system's credential import manager, and the passwords it gives turned
// into the JSON text the host receives.

#include <functional>
#include <optional>
#include <string>

#include "platform/authservices/credential_import.hpp"

namespace vaultintake {

// The most entries one transfer may give.
inline constexpr std::size_t kMaxPasswords = 20000;

class CredentialImport {
 public:
  // The system's credential transfer activity type and token key from
  // macOS 26 on; empty before.
  static std::string activityType();
  static std::string tokenKey();
  // Completion(JSON text, error code), called once: at once on this thread
  // when the token is refused ("unavailable"), else later on the import's
  // thread.
  using Completion = std::function<void(std::optional<std::string> json, std::optional<std::string> error)>;
  static void receive(const std::string& token, Completion completion);
};

// {"passwords":[{originUrl, username, password}...],"skippedCount":N},
// compact; or the error code "too-many-passwords" or "transfer-failed".
struct TransferResult {
  std::optional<std::string> json;
  std::optional<std::string> error;
};
TransferResult BuildTransferResult(const authservices::ImportableCredentialData& data);

}  // namespace vaultintake
