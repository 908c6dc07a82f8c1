#include "platform/authservices/extension.hpp"

#include <iostream>
#include <map>

namespace authservices {
namespace {

std::map<std::string, ViewControllerFactory>& registry() {
  static std::map<std::string, ViewControllerFactory> classes;
  return classes;
}

}  // namespace

void registerViewControllerClass(std::string name, ViewControllerFactory factory) {
  registry()[std::move(name)] = std::move(factory);
}

int NSExtensionMain(int, char**) {
  std::string principal;
  std::string selector;
  if (!std::getline(std::cin, principal) || !std::getline(std::cin, selector)) {
    std::cout << "no-request\n";
    return 1;
  }
  auto found = registry().find(principal);
  if (found == registry().end()) {
    std::cout << "no-principal-class\n";
    return 1;
  }
  if (selector != kPrepareCredentialListSelector) {
    std::cout << "unknown-request\n";
    return 1;
  }
  std::vector<ASCredentialServiceIdentifier> identifiers;
  for (std::string line; std::getline(std::cin, line);) identifiers.push_back({line});

  std::unique_ptr<ASCredentialProviderViewController> controller = found->second();
  controller->prepareCredentialListForServiceIdentifiers(identifiers);
  if (const auto& error = controller->extensionContext()->cancelled()) {
    std::cout << "cancelled " << error->domain() << ' ' << error->code() << '\n';
  } else {
    std::cout << "unanswered\n";
  }
  return 0;
}

}  // namespace authservices
