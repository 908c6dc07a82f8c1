#pragma once
// The share of the machine's tasks (processes and threads) a sandboxed
// command may take. Every task of a command, and every one started on its
// behalf (the relay, the name keeper, the supervisor, the ender), counts against it, so
// that no command, and no number of commands together, brings the user's
// host to a limit where it can start no process or thread of its own.

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace seatbelt {

// What bounds the tasks of the user (or of everyone, for the pid table and
// the kernel's thread table), as counted at one moment.
struct TaskCounts {
  std::optional<rlim_t> user_limit;  // RLIMIT_NPROC; none when unlimited
  long user_tasks = 0;               // tasks whose real user is the caller's
  long pid_max = 0;                  // this pid namespace's table
  long tasks = 0;                    // tasks in this pid namespace
  long threads_max = 0;              // the kernel's thread table
  long threads = 0;                  // tasks the kernel runs, every namespace's
};

common::Result<TaskCounts> count_tasks();

// The room left: the least of what the user's limit, the free pid table and
// the free thread table still allow (never below none).
long task_room(const TaskCounts& counts);

// The ceiling of the user's tasks while this sandbox runs: what they run now
// and half of the room, so that the host keeps the other half whatever the
// command does, and a sandbox started later still gets half of what is left
// then.
long task_share(const TaskCounts& counts);

// Holds the calling process, and everything it starts from now on, to its
// share: for a user the process limit (which the kernel, once the user
// namespace is made, holds every fork inside to as the count of all the
// user's tasks); for root, whom the kernel holds to no process limit, a pids
// cgroup of the sandbox's own whose ceiling is half of the room. Nothing
// where neither can be had (root without a pids controller it may write):
// `held` says so.
struct TaskHold {
  bool held = false;
  std::string how;  // what holds the tasks, for --explain
};
common::Result<TaskHold> hold_tasks();

// What hold_tasks would do, without doing it.
std::string describe_task_hold();

}  // namespace seatbelt
