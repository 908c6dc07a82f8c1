#pragma once
// The end of a sandbox's processes with the run that made it. Whatever the
// command left running (a process in a session of its own, one a double fork
// left to init, one in a user namespace of its own, one ignoring SIGTERM or
// stopped) would otherwise go on after the run: holding the user's inotify
// instances and tasks, writing in the workspace, making links there that the
// next sandbox meets. The sandbox's user namespace holds every one of them
// (none can leave it for one above; a namespace it makes lies below), so a
// process beside the command, outside that namespace, ends every process in
// it or below it once the caller that started the sandbox ends, unless the
// caller said first that its run completed: what a run that ended as it
// should left running goes on, as it would without the sandbox, and only a
// caller that was ended (or failed) before its run reported takes it along.

#include <sys/types.h>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace seatbelt {

// Starts the ender beside the calling process, whose parent is `caller`.
// `run_completed` is the read end of a pipe whose write end the caller alone
// holds. When the caller ends, however (its exit, a signal, SIGKILL), the
// ender looks there: a byte the caller wrote before its end means the run
// completed, and the ender ends without a kill. Without one, it kills by
// pidfd every process of the user namespace handed to it and of every
// namespace below it, round after round until none is left. The result is
// the channel over which the namespace comes; closed without it (the sandbox
// was never made), the ender ends at once.
common::Result<file::UniqueFd> start_ender(pid_t caller, int run_completed);

// Hands the calling process's user namespace (the sandbox's, once made) to
// the ender.
common::Status hand_namespace_to_ender(int channel);

}  // namespace seatbelt
