#pragma once
// Keychain generic passwords, kept by the Secret Service (libsecret): items
// found by their service and account attributes, stored in the default
// collection and encrypted at rest by the keyring. When no Secret Service
// answers or the collection stays locked, storing fails and nothing is found;
// a secret is never written anywhere else.

#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace platform::security::keychain {

struct Item {
  std::string service;
  std::string account;
};

// Replaces the item's secret (UTF-8 text); `label` is what keyring tools show.
common::Status store(const Item& item, const std::string& secret, const std::string& label);
// Nothing when there is no such item or no Secret Service.
std::optional<std::string> find(const Item& item);
// Whether or not the item existed.
void remove(const Item& item);

}  // namespace platform::security::keychain
