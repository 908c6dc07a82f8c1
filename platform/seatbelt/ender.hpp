#pragma once
// The end of a sandbox's processes with the run that made it. Whatever the
// command left running (a process in a session of its own, one a double fork
// left to init, one in a user namespace of its own, one ignoring SIGTERM or
// stopped) would otherwise go on after the run: holding the user's inotify
// instances and tasks, writing in the workspace, making links there that the
// next sandbox meets. The sandbox's user namespace holds every one of them
// (none can leave it for one above; a namespace it makes lies below), so a
// process beside the command, outside that namespace, ends every process in
// it or below it once the caller that started the sandbox ends.

#include <sys/types.h>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace seatbelt {

// Starts the ender beside the calling process, whose parent is `caller`:
// when that ends, however (its exit after the run, a signal, SIGKILL), the
// ender kills by pidfd every process of the user namespace handed to it and
// of every namespace below it, round after round until none is left. The
// result is the channel over which the namespace comes; closed without it
// (the sandbox was never made), the ender ends at once.
common::Result<file::UniqueFd> start_ender(pid_t caller);

// Hands the calling process's user namespace (the sandbox's, once made) to
// the ender.
common::Status hand_namespace_to_ender(int channel);

}  // namespace seatbelt
