#pragma once
// A UUID value (NSUUID): parsed from its text form, written back in the
// platform's canonical upper-case form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class Uuid {
 public:
  // Eight, four, four, four and twelve hexadecimal digits with dashes, in
  // either case; anything else is none.
  static std::optional<Uuid> fromString(std::string_view text);
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace foundation
