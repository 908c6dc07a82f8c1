#pragma once
// App extensions of the credential provider kind: the view controller an
// extension subclasses, its extension context, the class registry the
// extension entry reads its principal class from, and the entry itself.
//
// Here the extension host is `tamsel-extension-host`: it starts the
// extension's executable with one request on standard input (the principal
// class, the selector, then one service identifier a line) and reads back
// how the request ended, one line on standard output:
// "cancelled DOMAIN CODE", or "unanswered" when the controller did nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.hpp"

namespace authservices {

inline constexpr const char* ASExtensionErrorDomain = "ASExtensionErrorDomain";
inline constexpr const char* kPrepareCredentialListSelector = "prepareCredentialListForServiceIdentifiers:";

struct ASCredentialServiceIdentifier {
  std::string identifier;
};

class ExtensionContext {
 public:
  void cancelRequestWithError(const foundation::Error& error) { cancelled_ = error; }
  const std::optional<foundation::Error>& cancelled() const { return cancelled_; }

 private:
  std::optional<foundation::Error> cancelled_;
};

class ASCredentialProviderViewController {
 public:
  virtual ~ASCredentialProviderViewController() = default;
  ExtensionContext* extensionContext() { return &context_; }
  // The system's own answer: nothing, so the request stays open.
  virtual void prepareCredentialListForServiceIdentifiers(const std::vector<ASCredentialServiceIdentifier>&) {}

 private:
  ExtensionContext context_;
};

using ViewControllerFactory = std::function<std::unique_ptr<ASCredentialProviderViewController>()>;

// Registers a principal class under its runtime name; the extension's
// executable does this before it enters NSExtensionMain.
void registerViewControllerClass(std::string name, ViewControllerFactory factory);

// Reads the host's request, creates the principal class it names, hands it
// the request and writes how it ended; 0 when a request was answered.
int NSExtensionMain(int argc, char** argv);

}  // namespace authservices
