#pragma once
// Scaling checks ("twice the input costs about twice the time") compare the
// processor time the calling thread spends, not the time on the wall: on a
// busy machine a thread waits for a core for as long as the scheduler likes,
// which says nothing about the work it does.

#include <time.h>

#include <algorithm>
#include <functional>

namespace testing_support {

inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The least processor time, in milliseconds, of `runs` calls of body on this thread.
inline double fastest_cpu_ms(const std::function<void()>& body, int runs = 3) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    body();
    best = std::min(best, thread_cpu_ms() - start);
  }
  return best;
}

}  // namespace testing_support
