#pragma once
// Scaling checks ("four times the input costs about four times the time")
// compare the processor time the calling thread spends, not the time on the
// wall: on a busy machine a thread waits for a core for as long as the
// scheduler likes, which says nothing about the work it does. The two sizes
// are measured in turns, so that whatever else the machine does (caches,
// memory, the sibling of a core) falls on both alike.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

namespace testing_support {

inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The processor time one thread of another process has spent (the
// scheduler's own count, in nanoseconds, from /proc): for a program whose
// one thread does the work measured while its other threads go on with
// theirs. -1 when the thread is gone.
inline double task_cpu_ms(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double ns = -1e6;
  in >> ns;
  return ns / 1e6;
}

inline double rusage_cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time this process's waited-for children have spent: for a
// program run as its user runs it, one run at a time.
inline double children_cpu_ms() { return rusage_cpu_ms(RUSAGE_CHILDREN); }

// The processor time all of this process's threads have spent: for work
// handed to a pool of its own.
inline double process_cpu_ms() { return rusage_cpu_ms(RUSAGE_SELF); }

struct ScalingTimes {
  double small_ms = 1e300;
  double large_ms = 1e300;
  double ratio() const { return large_ms / small_ms; }
};

// The least processor time of each body over `rounds` turns of small, then
// large, as `clock` counts it.
inline ScalingTimes fastest_in_turns(const std::function<void()>& small, const std::function<void()>& large,
                                     int rounds = 5, double (*clock)() = thread_cpu_ms) {
  ScalingTimes times;
  for (int i = 0; i < rounds; ++i) {
    double start = clock();
    small();
    times.small_ms = std::min(times.small_ms, clock() - start);
    start = clock();
    large();
    times.large_ms = std::min(times.large_ms, clock() - start);
  }
  return times;
}

}  // namespace testing_support
