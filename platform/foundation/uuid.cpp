#include "platform/foundation/uuid.hpp"

#include "common/id/uuid.hpp"

namespace foundation {

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  auto bytes = ids::parse_uuid(text);
  if (!bytes) return std::nullopt;
  Uuid uuid;
  uuid.bytes_ = *bytes;
  return uuid;
}

std::string Uuid::uuidString() const { return ids::uuid_text(bytes_); }

}  // namespace foundation
