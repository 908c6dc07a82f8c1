#include "common/process/thread_room.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace process {

void ensureRoomForThreads(int count) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::atomic<pid_t>> ids(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  threads.reserve(ids.size());
  auto endAll = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    for (auto& thread : threads) thread.join();
  };
  try {
    for (auto& id : ids)
      threads.emplace_back([&mutex, &released, &release, &id] {
        id = gettid();
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
      });
  } catch (...) {
    endAll();
    throw;
  }
  endAll();
  // A joined thread still counts against the user's limit until the system
  // has reaped it, which it does on its own a moment after the join: its
  // entry under /proc/self/task is gone once it has. A check that cannot
  // conclude refuses: an entry that cannot be read (no /proc, or another
  // folder over it, where our own thread's entry is missing too) is not one
  // that is gone, unless there is no limit for it to count against.
  const auto refused = [] {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  struct stat st;
  if (::stat(("/proc/self/task/" + std::to_string(gettid())).c_str(), &st) != 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) return;
    throw refused();
  }
  for (auto& id : ids) {
    const std::string path = "/proc/self/task/" + std::to_string(id.load());
    int tries = 0;
    while (::stat(path.c_str(), &st) == 0) {
      if (++tries > 100'000) throw refused();
      sched_yield();
    }
    if (errno != ENOENT) throw refused();
  }
}

}  // namespace process
