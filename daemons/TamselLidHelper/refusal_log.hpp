#pragma once
// The daemon's record of refused connections, kept to a bounded size: a
// user that connects in a loop past its bound would otherwise add a line
// for every try. Each user's first refusal of an interval is logged at
// once; the rest of that interval are counted and logged as one line with
// that user's next refusal after it.
//
// The users followed are bounded too: one user may own thousands of uids
// (subordinate uids mapped into a user namespace), each refused on its
// own. Past kMaxUsers followed within one interval, further users'
// refusals are counted together and told once an interval.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lid_helper {

class RefusalLog {
 public:
  static constexpr std::size_t kMaxUsers = 256;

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
  // Forgets users whose interval has passed, their uncounted refusals told
  // in `lines`. Called with the mutex held.
  void forget_past(double now, std::vector<std::string>& lines);

  const double interval_;
  const Now now_;
  const Write write_;
  std::mutex mutex_;
  std::map<uid_t, PerUser> users_;
  // Refusals of users beyond kMaxUsers, told once an interval.
  PerUser others_;
  bool others_logged_ = false;
};

}  // namespace lid_helper
