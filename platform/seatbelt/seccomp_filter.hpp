#pragma once
// The seccomp filter's program: the calls every plan refuses outright, and
// those a plan's supervisor decides, found by their number in a balanced tree
// of comparisons. The supervisor's start-up builds it and installs it on the
// calling process.

#include <linux/filter.h>

#include <vector>

#include "common/error/error.hpp"
#include "platform/seatbelt/confine.hpp"

namespace seatbelt {

// The refusals, and the calls `s` sends to a supervisor.
std::vector<sock_filter> build_filter(const ConfinementPlan::Supervision& s);

// Filters the calling process with `code`; with `listener`, returns the
// descriptor on which its watched calls arrive.
common::Result<int> install_filter(std::vector<sock_filter>& code, bool listener);

}  // namespace seatbelt
