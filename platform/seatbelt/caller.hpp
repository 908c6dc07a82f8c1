#pragma once
// The thread that made a watched call, as the supervisor reaches it: copies
// of its memory, duplicates of its descriptors, the directory its relative
// paths start from and its umask, each checked against the notification
// still being pending (so that the pid still names the caller), and what is
// kept about such threads from one call to the next.

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/file/unique_fd.hpp"

namespace seatbelt {

// What is kept about the threads that made watched calls, between calls.
//
// Their process descriptors: opening one (and checking the caller is still
// the one it names) costs as much as the rest of a simple call. A kept
// descriptor never names another thread: once its thread is gone it names
// nothing, and is replaced.
//
// Their umask, which every creation needs and only the status file tells
// (reading it costs more than the rest of the call). The umask changes only
// through umask(2), which the filter sends here too: every kept umask is then
// forgotten, and none is kept again until each thread that changed it has
// come back with another call (its change is done by then). A value read
// while a change may be under way is used once and not kept.
class CallerCache {
 public:
  struct Kept {
    std::shared_ptr<file::UniqueFd> pidfd;
    int umask = -1;
    std::shared_ptr<file::UniqueFd> task;  // its directory in /proc
  };

  Kept find(pid_t tid);
  void keep_pidfd(pid_t tid, std::shared_ptr<file::UniqueFd> fd);
  void keep_task(pid_t tid, std::shared_ptr<file::UniqueFd> fd);
  void drop(pid_t tid);

  // A snapshot to read the umask against, and the read value kept if nothing
  // changed since.
  std::uint64_t generation();
  void keep_umask(pid_t tid, const std::shared_ptr<file::UniqueFd>& pidfd, std::uint64_t seen, int umask);

  // umask(2) is about to be made by `tid`; and any call by a thread.
  void umask_changing(pid_t tid);
  void called(pid_t tid);

 private:
  void forget_umasks();
  static constexpr std::size_t kMax = 256;
  std::mutex mutex_;
  std::unordered_map<pid_t, Kept> kept_;
  std::set<pid_t> changing_;
  std::uint64_t generation_ = 0;
};

class Caller {
 public:
  Caller(int listener, const seccomp_notif& n, CallerCache& cache) : listener_(listener), n_(n), cache_(cache) {}

  int nr() const { return n_.data.nr; }
  std::uint64_t arg(int i) const { return n_.data.args[i]; }
  int int_arg(int i) const { return static_cast<int>(static_cast<std::uint32_t>(n_.data.args[i])); }
  pid_t tid() const { return static_cast<pid_t>(n_.pid); }

  // The notification is still pending, so the pid still names the caller.
  bool waiting() const;

  // Copies of the caller's memory. What the caller changes afterwards
  // changes nothing here.
  int read(std::uint64_t addr, void* out, std::size_t n) const;
  int read_string(std::uint64_t addr, std::string& out) const;

  // A duplicate of one of the caller's descriptors: the same open file.
  int fd(int n, file::UniqueFd& out);

  // The directory a relative path starts from.
  int dir(int dirfd, file::UniqueFd& out);

  // The caller's own umask (the supervisor's is 0). A kept one counts only
  // while its descriptor's thread lives: then the caller is that thread.
  mode_t umask();

 private:
  int open_pidfd();

  // The caller's directory in /proc, kept between calls (looking it up costs
  // more than what is then opened in it). Like a process descriptor it names
  // the thread it was opened for, and nothing once that thread is gone.
  int task_dir(std::shared_ptr<file::UniqueFd>& out, bool& kept);

  // One read of the status file, without a stream: it is asked for on every
  // creation.
  std::string status_field(const std::string& key, const std::string& fallback);

  int listener_;
  const seccomp_notif& n_;
  CallerCache& cache_;
  std::shared_ptr<file::UniqueFd> pidfd_;
  bool kept_ = false, kept_tried_ = false, alive_ = false;
  int kept_umask_ = -1;
};

}  // namespace seatbelt
