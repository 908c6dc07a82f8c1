#pragma once
// The seccomp half of the sandbox's mechanism: a filter that refuses a few
// calls outright and hands the path decisions Landlock cannot make to a
// supervisor process. The supervisor lives beside the command (in the same
// namespaces and Landlock domain, without the filter), asks the policy, and
// performs each allowed call itself on copies of its arguments, so that
// nothing the command changes after the check can change what is done. It
// ends when the last process under the filter does.

#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/seatbelt/confine.hpp"

namespace seatbelt {

bool needs_supervisor(const ConfinementPlan::Supervision& s);

// Gives the calling process a session keyring of its own, starts the
// supervisor when the plan needs one, then filters the calling process (every
// plan gets the filter's refusals), which must be single-threaded and have no_new_privs set.
// A plan without a supervisor can give the filter's listener to `keeper` (a
// channel from `start_name_keeper`), which then waits for the filter's last
// user to end.
common::Status install_supervision(const ConfinementPlan::Supervision& s, const CallPolicy* policy, int keeper = -1);

// What --explain prints for the filter and the supervisor.
std::vector<std::string> describe_supervision(const ConfinementPlan::Supervision& s);

}  // namespace seatbelt
