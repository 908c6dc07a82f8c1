#pragma once
// The policy half of the Linux sandbox: reads a compiled profile rule by rule
// and says what the kernel mechanisms must enforce. Rules with no Linux
// meaning (Mach services, sysctls, IOKit, preferences, ...) are kept aside so
// that they can be listed, never silently dropped from a report.

#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/seatbelt/confine.hpp"
#include "platform/seatbelt/profile.hpp"

namespace seatbelt {

struct Translation {
  ConfinementPlan plan;
  std::vector<std::string> not_enforced;  // one line per rule or filter that has no Linux counterpart
};

// Fails when the profile asks for something the mechanisms cannot give
// without confining less than asked (a deny-read pattern whose matches cannot
// be listed, for one).
common::Result<Translation> translate(const sbpl::Profile& profile);

}  // namespace seatbelt
