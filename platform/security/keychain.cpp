#include "platform/security/keychain.hpp"

#include <libsecret/secret.h>

namespace platform::security::keychain {

namespace {

// Matched by attributes alone, so items stored by other tools under the
// same service and account are the same item.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.velmora.GenericPassword",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

common::Error take(GError* error, const char* step) {
  common::Error e(error && error->message ? error->message : "no reason given");
  if (error) g_error_free(error);
  return std::move(e).context(step);
}

}  // namespace

common::Status store(const Item& item, const std::string& secret, const std::string& label) {
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                 "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
  if (!stored) return take(error, "storing a generic password");
  return {};
}

std::optional<std::string> find(const Item& item) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", item.service.c_str(), "account",
                                              item.account.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

void remove(const Item& item) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", item.service.c_str(), "account",
                             item.account.c_str(), nullptr);
  if (error) g_error_free(error);
}

}  // namespace platform::security::keychain
