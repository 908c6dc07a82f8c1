#pragma once
// The daemon's record of refused connections, kept to a bounded size: a
// user that connects in a loop past its bound would otherwise add a line
// for every try. Each user's first refusal of an interval is logged at
// once; the rest of that interval are counted and logged as one line with
// that user's next refusal after it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace lid_helper {

class RefusalLog {
 public:
  // Seconds on the daemon's clock.
  using Now = std::function<double()>;
  using Write = std::function<void(const std::string& line)>;

  RefusalLog(double intervalSeconds, Now now, Write write)
      : interval_(intervalSeconds), now_(std::move(now)), write_(std::move(write)) {}

  // Any thread.
  void refused(pid_t pid, uid_t uid, const std::string& why);

 private:
  struct PerUser {
    double since = 0;
    std::uint64_t unlogged = 0;
  };
  const double interval_;
  const Now now_;
  const Write write_;
  std::mutex mutex_;
  std::map<uid_t, PerUser> users_;
};

}  // namespace lid_helper
