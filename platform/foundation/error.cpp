#include "platform/foundation/error.hpp"

#include <utility>

namespace foundation {

Error::Error(std::string domain, std::int64_t code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
  return Error(std::move(domain), code, {{kLocalizedDescriptionKey, std::move(description)}});
}

std::optional<Error::Value> Error::userInfoValue(const std::string& key) const {
  auto found = userInfo_.find(key);
  if (found == userInfo_.end()) return std::nullopt;
  return found->second;
}

std::string Error::localizedDescription() const {
  auto own = userInfo_.find(kLocalizedDescriptionKey);
  if (own != userInfo_.end()) {
    if (const auto* text = std::get_if<std::string>(&own->second)) return *text;
  }
  // The platform's apostrophe is U+2019.
  return "The operation couldn\xE2\x80\x99t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

}  // namespace foundation
