#include "addons/vaultintake/mac/transfer_configuration.hpp"

#include <optional>
#include <string>

#include "common/json/reader.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/workspace/bundle.hpp"

namespace vaultintake {

bool ExtensionDeclaresTransfers() {
  std::optional<workspace::Bundle> application = workspace::Bundle::main();
  if (!application) return false;
  auto extension = workspace::Bundle::at(application->builtInPlugInsPath() + "/TamselCredentialProvider.appex");
  if (!extension) return false;
  std::optional<workspace::PropertyList> level = extension->info().dictionaryForKey("NSExtension");
  for (const char* key : {"NSExtensionAttributes", "ASCredentialProviderExtensionCapabilities"}) {
    if (!level) return false;
    level = level->dictionaryForKey(key);
  }
  return level && level->boolForKey("Supportsvaultintake").value_or(false);
}

bool ProcessHasProviderEntitlement() {
  auto& signing = platform::security::CodeSigning::shared();
  auto self = platform::security::Code::self();
  if (!self) return false;
  auto code = signing.static_code(self.value());
  if (!code) return false;
  auto information = signing.signing_information(code.value());
  if (!information || information->entitlements.empty()) return false;
  auto entitlements = json::parse_document(information->entitlements);
  if (!entitlements || !entitlements->is_object()) return false;
  const json::Value* value =
      entitlements->find("com.apple.developer.authentication-services.autofill-credential-provider");
  return value && value->kind == json::Kind::Bool && value->boolean;
}

}  // namespace vaultintake
