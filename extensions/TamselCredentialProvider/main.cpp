// TamselCredentialProvider: the credential provider extension that makes the
// system list the browser as a destination for credential transfers. It
// offers no credentials of its own, so every credential-list request is
// cancelled at once.
#include <memory>
#include <vector>

#include "platform/authservices/extension.hpp"

namespace {

class CredentialProvider : public authservices::ASCredentialProviderViewController {
 public:
  void prepareCredentialListForServiceIdentifiers(
      const std::vector<authservices::ASCredentialServiceIdentifier>&) override {
    extensionContext()->cancelRequestWithError(foundation::Error(authservices::ASExtensionErrorDomain, 101));
  }
};

}  // namespace

int main(int argc, char** argv) {
  authservices::registerViewControllerClass("TamselCredentialProvider",
                                            [] { return std::make_unique<CredentialProvider>(); });
  return authservices::NSExtensionMain(argc, argv);
}
