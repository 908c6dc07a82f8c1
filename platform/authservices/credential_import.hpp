#pragma once
// Credential exchange (ASCredentialImportManager and the importable data it
// returns): the system hands the application an import token in a user
// activity, and the application redeems it here for the accounts another
// credential manager exported. What a token redeems is registered by a test
// driver; a token nobody registered fails, as a stale one does.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/uuid.hpp"

namespace authservices {

// The user-activity type of a credential transfer, and the user-information
// key of its token (a UUID).
inline constexpr const char* kCredentialImportActivityType = "com.apple.AuthenticationServices.CredentialImport";
inline constexpr const char* kCredentialImportTokenKey = "ASCredentialImportToken";
inline constexpr const char* kCredentialImportErrorDomain = "ASCredentialImportManager.Error";

struct ImportableBasicAuthentication {
  std::optional<std::string> userName;
  std::optional<std::string> password;
};
// Any other kind of credential (passkeys, one-time codes, notes ...).
struct ImportableOtherCredential {
  std::string kind;
};
using ImportableCredential = std::variant<ImportableBasicAuthentication, ImportableOtherCredential>;

struct ImportableCredentialScope {
  std::vector<std::string> urls;  // full text of each web address
};
struct ImportableItem {
  std::optional<ImportableCredentialScope> scope;
  std::vector<ImportableCredential> credentials;
};
struct ImportableAccount {
  std::vector<ImportableItem> items;
};
struct ImportableCredentialData {
  std::vector<ImportableAccount> accounts;
};

using ImportResult = common::Result<ImportableCredentialData, foundation::Error>;

class CredentialImportManager {
 public:
  // Any thread. The completion runs once, later, on a background thread.
  void importCredentials(const foundation::Uuid& token, std::function<void(ImportResult)> completion);
};

// Test drivers: what a token redeems; none makes the import fail.
void registerImportData(const foundation::Uuid& token, std::optional<ImportableCredentialData> data);

}  // namespace authservices
