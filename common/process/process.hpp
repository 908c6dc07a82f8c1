#pragma once
// Starting programs: the one road by which a deliverable runs another
// program. A `Command` says what runs (argv, the environment, the working
// directory) and which descriptors the child gets at which numbers; every
// other descriptor is closed in the child, whatever its close-on-exec flag,
// so nothing the caller happens to hold open leaks into a program it starts.
// The child starts with an empty signal mask and every signal at its default
// action: a caller that ignores SIGPIPE (any program writing to sockets)
// must not hand that on. A failure to start is the system's error
// (`common::os_error`, errno kept as `raw_os_error()`), the exec's own
// included; the context is the caller's to add.
//
// A started `Child` holds a pidfd, so waiting with a deadline and signalling
// never reach a recycled pid. Dropping a `Child` neither kills nor waits for
// it: a caller that starts a program and goes on waits for it elsewhere.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"

namespace process {

using Clock = std::chrono::steady_clock;

// One descriptor of the child: `number` there is a copy of the caller's
// `source`, or the null device (read-only as standard input, write-only at
// every other number). A source that is not open leaves the number closed.
struct Descriptor {
  static constexpr int kNull = -1;
  int number = 0;
  int source = kNull;

  static Descriptor copy_of(int number, int source) { return {number, source}; }
  static Descriptor null(int number) { return {number, kNull}; }
};

// The caller's own standard input, output and error, at the same numbers.
std::vector<Descriptor> standard_streams();

struct Command {
  // argv[0] is the program: a path, or with `search_path` a name without a
  // slash looked up in the absolute entries of the caller's PATH ("/bin:/usr/bin"
  // when it has none): an empty or relative entry would run whatever the
  // working directory holds under that name. No element may hold a NUL
  // byte, which would cut it short: such a command does not start (EINVAL).
  std::vector<std::string> argv{};
  bool search_path = false;
  // The child's open descriptors; every other one is closed.
  std::vector<Descriptor> descriptors{};
  // The whole environment; none: the caller's. No NUL in names or values.
  std::optional<std::map<std::string, std::string>> environment{};
  // Entered before the program is looked up: a relative argv[0] names a
  // path from there.
  std::optional<std::string> directory{};
  // A session (and process group) of its own, without a controlling terminal.
  bool new_session = false;
};

// How a child ended.
struct Exit {
  std::optional<int> code;  // its exit status, when it exited
  int signal = 0;           // the signal that ended it, when one did
  bool success() const { return code == 0; }
  static Exit from_wait_status(int status);
};

class Child {
 public:
  // A child this process made by other means (a fork of its own), from
  // here on waited for and signalled like a started one.
  static common::Result<Child> adopt(pid_t pid);

  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // Waits until the child ends. Once it has, its exit again at once.
  common::Result<Exit> wait();
  // Waits until the child ends, and leaves it unreaped: until `wait` is
  // called or this process ends, its pid, and a process group of that
  // number, can name no other process, so either may still be signalled.
  common::Result<Exit> wait_unreaped();
  // Waits until the child ends or `deadline` passes: none when it is still
  // running then.
  common::Result<std::optional<Exit>> wait_until(Clock::time_point deadline);
  // Sends `signal` to the child (through the pidfd). Once the child is
  // waited for, "No such process".
  common::Status kill(int signal);

 private:
  Child(pid_t pid, file::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  friend common::Result<Child> spawn(const Command& command);
  pid_t pid_ = -1;
  file::UniqueFd pidfd_;
  std::optional<Exit> exit_;
};

common::Result<Child> spawn(const Command& command);

// Starts a program that detaches itself (its first process starts the one
// that stays, then exits) in a session of its own, so a kill of the
// caller's group does not reach it, talking over one socket both ways on
// its standard input and output, standard error to /dev/null. Our end is
// closed on exec: a program the caller starts later must not hold it open.
// Empty when it could not start, or its first process did not end well by
// `deadline` (then it is killed).
std::optional<file::UniqueFd> start_detached(std::vector<std::string> argv, Clock::time_point deadline);

// A pipe, both ends closed on exec (a `Descriptor` hands an end on).
struct Pipe {
  file::UniqueFd read;
  file::UniqueFd write;
};
common::Result<Pipe> make_pipe();

// The environment as an execve wants it: "NAME=value" texts and the
// pointers to them, ending in null. Built before a fork, read after it.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const std::map<std::string, std::string>& environment);
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> lines_;
  std::vector<char*> pointers_;
};

// What a child wrote to the pipes it was given.
struct Output {
  std::string out;
  std::string err;
  bool input_taken = true;  // every byte of the input was written
};

// How long `communicate` may take and how much it keeps: every caller
// says, from what it runs, since a child that keeps its output open or
// writes without end would otherwise hold the caller or its memory.
struct Bounds {
  Clock::time_point deadline;
  std::size_t max_output = 0;  // bytes of `out` and `err` together
};

// Writes `input` to `in` and closes it, while reading `out` and `err` to
// their ends, so that a child filling one pipe never waits on another. Any
// of the three may be empty (not given). A child that stops reading its
// input ends the writing (`input_taken` false): the caller ignores SIGPIPE
// when it gives input.
//
// Fails with ETIMEDOUT when the outputs have not both ended by the deadline,
// and with EFBIG as soon as they hold more than `max_output` bytes; the
// child then runs on, for the caller to end (it holds the Child).
common::Result<Output> communicate(file::UniqueFd in, std::string_view input, file::UniqueFd out, file::UniqueFd err,
                                   const Bounds& bounds);

// How a child run to its end within bounds ended (`finish`).
struct Finished {
  Output output;
  Exit exit;
  // Why the child was killed (SIGKILL): ETIMEDOUT when the deadline came
  // before it ended (its outputs still open, or ended and it still
  // running), EFBIG when it wrote more than the bound; 0 when it ended by
  // itself.
  int overrun = 0;
  // `output` holds all the child wrote: its outputs ended, or it did.
  bool output_complete = false;
};

// `communicate`, and the wait for the child's end, within the one deadline
// of `bounds`: a child that closes its outputs and stays is killed at the
// deadline as one that keeps them open is. The child's end also ends the
// reading, with what its outputs hold at that moment: a descendant still
// holding them open (one that left the child's process group included)
// neither delays the call nor adds to the answer. The child is always
// waited for; fails only when waiting or reading fails for another cause
// (the child then killed and waited for too).
common::Result<Finished> finish(Child& child, file::UniqueFd in, std::string_view input, file::UniqueFd out,
                                file::UniqueFd err, const Bounds& bounds);

// Makes this process a child subreaper: a descendant whose parent ends
// becomes this process's child instead of init's, one that left its
// group or session included, so `end_descendants` reaches it.
common::Status become_subreaper();

// Kills (SIGKILL) and reaps every child of this process, and each process
// that becomes one as they end, until none is left: for a subreaper, every
// descendant. A child this process may not signal (one whose program made
// it another user) is left running, and not waited for. Only for a process
// whose children are all its own to end.
void end_descendants();

}  // namespace process
