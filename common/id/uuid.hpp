#pragma once
// Random (version 4) UUIDs in their 36-character text form.

#include <string>

namespace ids {

// Hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens, in
// upper case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Random bits come from
// the operating system, so ids from separate processes do not collide.
std::string randomUuid();

}  // namespace ids
