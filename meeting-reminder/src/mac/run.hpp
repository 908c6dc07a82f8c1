#pragma once
// The program's start: where its files live, one instance per data folder,
// the token store, the service, and the threads and channels between them.

#include <cstdint>
#include <functional>
#include <optional>

#include "meeting-reminder/src/mac/http.hpp"
#include "meeting-reminder/src/time.hpp"

namespace meeting_reminder::mac {

struct Options {
  std::optional<LoopbackRoute> route;  // test builds only
  // The wall clock in milliseconds; test builds step one of their own.
  std::function<std::int64_t()> now = time::now_ms;
};

// The exit status: 0 after a normal end or when another instance serves the
// folder, 1 on a failure to start.
int run(const Options& options);

}  // namespace meeting_reminder::mac
