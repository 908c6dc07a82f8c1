#include "daemons/TamselLidHelper/refusal_log.hpp"

namespace lid_helper {

void RefusalLog::refused(pid_t pid, uid_t uid, const std::string& why) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    double now = now_();
    auto [entry, fresh] = users_.try_emplace(uid);
    PerUser& user = entry->second;
    if (!fresh && now - user.since < interval_) {
      ++user.unlogged;
      return;
    }
    if (user.unlogged > 0)
      line =
          std::to_string(user.unlogged) + " more refused connections of uid " + std::to_string(uid) + " not logged; ";
    user.since = now;
    user.unlogged = 0;
  }
  // Written outside the lock: the log may be slow, other users' refusals are not held.
  write_(line + "refused connection from pid " + std::to_string(pid) + ": " + why);
}

}  // namespace lid_helper
