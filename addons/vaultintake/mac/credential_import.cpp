#include "addons/vaultintake/mac/credential_import.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/version.hpp"

namespace vaultintake {

namespace {

bool Supported() { return foundation::isOperatingSystemAtLeastVersion({26, 0, 0}); }

// The scheme of an address's text, compared as written: "HTTPS" is not "https".
bool IsWebAddress(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  return scheme == "https" || scheme == "http";
}

}  // namespace

std::string CredentialImport::activityType() { return Supported() ? authservices::kCredentialImportActivityType : ""; }

std::string CredentialImport::tokenKey() { return Supported() ? authservices::kCredentialImportTokenKey : ""; }

void CredentialImport::receive(const std::string& token, Completion completion) {
  auto uuid = foundation::Uuid::fromString(token);
  if (!Supported() || !uuid) return completion(std::nullopt, "unavailable");
  authservices::CredentialImportManager().importCredentials(
      *uuid, [completion = std::move(completion)](authservices::ImportResult result) {
        if (!result) return completion(std::nullopt, "transfer-failed");
        auto built = BuildTransferResult(*result);
        completion(std::move(built.json), std::move(built.error));
      });
}

TransferResult BuildTransferResult(const authservices::ImportableCredentialData& data) {
  auto passwords = nlohmann::ordered_json::array();
  std::size_t skipped = 0;
  for (const auto& account : data.accounts) {
    for (const auto& item : account.items) {
      for (const auto& credential : item.credentials) {
        const auto* basic = std::get_if<authservices::ImportableBasicAuthentication>(&credential);
        if (!basic || !basic->password || basic->password->empty()) {
          ++skipped;
          continue;
        }
        std::vector<std::string> kept;
        if (item.scope)
          for (const auto& url : item.scope->urls)
            if (IsWebAddress(url)) kept.push_back(url);
        if (kept.empty()) {
          ++skipped;
          continue;
        }
        for (const auto& url : kept) {
          if (passwords.size() >= kMaxPasswords) return {std::nullopt, "too-many-passwords"};
          passwords.push_back(nlohmann::ordered_json{
              {"originUrl", url}, {"username", basic->userName.value_or("")}, {"password", *basic->password}});
        }
      }
    }
  }
  nlohmann::ordered_json out{{"passwords", std::move(passwords)}, {"skippedCount", skipped}};
  try {
    return {out.dump(), std::nullopt};
  } catch (const nlohmann::json::exception&) {
    return {std::nullopt, "transfer-failed"};  // text that is not UTF-8
  }
}

}  // namespace vaultintake
