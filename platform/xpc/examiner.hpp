#pragma once
// Peers' programs examined in processes of the daemon's own, never in the
// daemon. A peer's program may sit on an overlay over that user's own FUSE
// mount, whose server may read a request and never answer it: the kernel
// then waits for it uninterruptibly, in whichever process opened, stat'd,
// read or closed the file, and even a SIGKILL leaves that process a zombie
// until the server answers or ends. So the daemon holds no descriptor of a
// peer's file at any moment: an examiner does the open, the stat, the
// daemon's own check and the close, and answers one line.
//
// An examiner is the daemon's own program started again with
// kExamineArgument first (`serve_examinations` is all it then runs). A few
// are kept ready (`Examiners`), each taking one request at a time: the
// peer's pid and a pidfd on it. An examiner that has not answered by the
// check's deadline is written off: killed, replaced in the pool, and waited
// for on the thread of the check that used it (which counts against the
// peer's user), never on a thread others need. An examiner may remember
// what it found of a file by the file's identity only where that identity
// provably stands for its bytes (the daemon's check decides: a user's own
// mounted image can show other bytes under the same identity).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/file/unique_fd.hpp"
#include "common/process/process.hpp"
#include "platform/process_info/process_info.hpp"

namespace xpc {

// The first argument of an examiner's command line.
inline constexpr std::string_view kExamineArgument = "--examine";

// What an examiner found of a peer's program.
struct Examination {
  // The file as the examiner's fstat saw it, with the file open.
  platform::process_info::ExecutableIdentity identity;
  // The daemon's check: whether it serves that program, and why not.
  bool accepted = false;
  std::string why;
};

// The daemon's own check of a peer, run in an examiner: `token` pins the
// peer, `fd` is the file it names as its executable, open read-only (closed
// when this returns), `identity` its fstat. What the peer runs is to be
// judged from its code, not from that file alone (a process may rename its
// executable, or have libraries preloaded): `CodeSigning::check_running`.
// False, with `why`, when the peer is not to be served.
using ExecutableCheck =
    std::function<bool(const platform::process_info::AuditToken& token, int fd,
                       const platform::process_info::ExecutableIdentity& identity, std::string& why)>;

// All an examiner process runs: answers the requests on its channel, one at
// a time, until the daemon closes it; the process's exit status. For each:
// the pidfd is alive and names the pid, the program is opened through
// /proc/<pid>/exe and is that process's still after the open, its fstat,
// a refusal, before a byte is read, of a file on FUSE or on a mount outside
// this process's mount namespace (`process_info::file_mount`: what such a
// file system serves the examiner need not be what the peer runs),
// `check`, the close, and only then the answer (an examiner whose close
// never returns gives none, and is written off).
int serve_examinations(const ExecutableCheck& check);

// Why an examination was not had.
struct ExamineFailure {
  // No answer by the deadline: the examiner was written off.
  bool overdue = false;
  // Otherwise: why the program could not be examined ("its executable
  // cannot be opened: ..."), or what went wrong with the examiner.
  std::string why;
};

class Examiners : public std::enable_shared_from_this<Examiners> {
 public:
  // Examiners kept ready. More start when more checks run at once; those
  // end after their check.
  static constexpr std::size_t kKept = 4;
  // The longest answer taken; a longer one is malformed.
  static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

  // Starts kKept examiners of `program` (a descriptor of the executable,
  // duplicated here) with kExamineArgument and `arguments`. Fails when none
  // can be started.
  static common::Result<std::shared_ptr<Examiners>> start(int program, std::vector<std::string> arguments);
  // Closes the channels of those ready, which then end, and waits for them.
  ~Examiners();
  Examiners(const Examiners&) = delete;
  Examiners& operator=(const Examiners&) = delete;

  // Examines the program of the process `pidfd` names (`pid` here) within
  // `deadline`. Returns only once the examiner used is ready for the next
  // check or has ended: after a write-off, that is when the kernel lets the
  // killed examiner go, which a silent FUSE server may put off for good.
  common::Result<Examination, ExamineFailure> examine(pid_t pid, int pidfd,
                                                      std::chrono::steady_clock::time_point deadline);

  // No examiner is kept ready from now on; those ready end.
  void stop();

  // How many examiners wait ready now.
  std::size_t ready() const;

 private:
  struct Examiner {
    process::Child child;
    file::UniqueFd channel;
    bool kept = false;  // one of the kKept, not started for one check
  };

  Examiners(file::UniqueFd program, std::vector<std::string> arguments)
      : program_(std::move(program)), arguments_(std::move(arguments)) {}
  common::Result<Examiner> launch() const;
  common::Result<Examiner> take();
  void give_back(Examiner examiner);
  void write_off(Examiner examiner);
  static void retire(Examiner examiner);

  file::UniqueFd program_;
  std::vector<std::string> arguments_;
  mutable std::mutex mutex_;
  std::vector<Examiner> ready_;
  std::size_t kept_ = 0;  // ready or at work
  bool stopping_ = false;
};

}  // namespace xpc
