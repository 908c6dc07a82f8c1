#include "platform/authservices/credential_import.hpp"

#include <map>
#include <mutex>

#include "platform/dispatch/background.hpp"

namespace authservices {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::optional<ImportableCredentialData>> byToken;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void registerImportData(const foundation::Uuid& token, std::optional<ImportableCredentialData> data) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.byToken[token.uuidString()] = std::move(data);
}

void CredentialImportManager::importCredentials(const foundation::Uuid& token,
                                                std::function<void(ImportResult)> completion) {
  dispatch::BackgroundPool::shared().post([key = token.uuidString(), completion = std::move(completion)] {
    std::optional<ImportableCredentialData> data;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      if (auto it = r.byToken.find(key); it != r.byToken.end()) data = it->second;
    }
    if (data)
      completion(std::move(*data));
    else
      completion(foundation::Error::withDescription(kCredentialImportErrorDomain, 1,
                                                    "The credential transfer could not be completed."));
  });
}

}  // namespace authservices
