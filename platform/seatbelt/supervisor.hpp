#pragma once
// The seccomp half of the sandbox's mechanism: a filter that refuses a few
// calls outright and hands the path decisions Landlock cannot make to a
// supervisor process. The supervisor lives beside the command (in the same
// namespaces and Landlock domain, without the filter), asks the policy, and
// performs each allowed call itself on copies of its arguments, so that
// nothing the command changes after the check can change what is done. It
// ends when the last process under the filter does.

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// A process beside the calling one, which is to become the command: its
// sibling (a child of the same parent), so that the command never finds it
// among its children (a shell that waits for all of them would wait for it
// too). It holds none of the caller's descriptors, and /dev/null as its
// standard streams. `body` runs there with its end of a new socket pair of
// `type` and the command's pid, and never returns.
struct Beside {
  int channel;  // the caller's end
  pid_t pid;
};
// Descriptors in `keep` stay open there too, as 4, 5, ... in their order.
common::Result<Beside> start_beside(int type, const std::function<void(int channel, pid_t command)>& body,
                                    const std::string& what, const std::vector<int>& keep = {});

// One message with one descriptor over such a channel: sent whole, or
// received whole (the descriptor, or -1 when none came, in `fd`). Returns
// false when the message did not go or come as it should.
bool send_with_fd(int channel, const void* data, std::size_t size, int fd);
bool receive_with_fd(int channel, void* data, std::size_t size, int& fd);

// What --explain prints for the filter and the supervisor.
std::vector<std::string> describe_supervision(const ConfinementPlan::Supervision& s);

}  // namespace seatbelt
