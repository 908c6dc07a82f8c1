#pragma once
// The program's start: where its files live, one instance per data folder,
// the token store, the service, and the threads and channels between them.

#include <optional>

#include "meeting-reminder/src/mac/http.hpp"

namespace meeting_reminder::mac {

struct Options {
  std::optional<LoopbackRoute> route;  // test builds only
};

// The exit status: 0 after a normal end or when another instance serves the
// folder, 1 on a failure to start.
int run(const Options& options);

}  // namespace meeting_reminder::mac
