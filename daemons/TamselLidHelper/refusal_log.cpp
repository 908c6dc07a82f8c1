#include "daemons/TamselLidHelper/refusal_log.hpp"

namespace lid_helper {

namespace {

std::string unlogged_line(std::uint64_t count, uid_t uid) {
  return std::to_string(count) + " more refused connections of uid " + std::to_string(uid) + " not logged";
}

}  // namespace

void RefusalLog::forget_past(double now, std::vector<std::string>& lines) {
  for (auto it = users_.begin(); it != users_.end();) {
    if (now - it->second.since < interval_) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) lines.push_back(unlogged_line(it->second.unlogged, it->first));
    it = users_.erase(it);
  }
  if (others_logged_ && now - others_.since >= interval_) {
    if (others_.unlogged > 0)
      lines.push_back(std::to_string(others_.unlogged) + " more refused connections of users beyond the " +
                      std::to_string(kMaxUsers) + " followed not logged");
    others_ = PerUser{};
    others_logged_ = false;
  }
}

void RefusalLog::refused(pid_t pid, uid_t uid, const std::string& why) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    double now = now_();
    auto entry = users_.find(uid);
    if (entry == users_.end() && users_.size() >= kMaxUsers) forget_past(now, lines);
    if (entry == users_.end() && users_.size() >= kMaxUsers) {
      // Every user followed was refused within this interval: this one is
      // counted with the others beyond them, and they are logged as one.
      if (others_logged_ && now - others_.since < interval_) {
        ++others_.unlogged;
      } else {
        std::string line = others_.unlogged > 0
                               ? std::to_string(others_.unlogged) + " more refused connections of users beyond the " +
                                     std::to_string(kMaxUsers) + " followed not logged; "
                               : "";
        lines.push_back(line + "refused connection from pid " + std::to_string(pid) + " of uid " + std::to_string(uid) +
                        ": " + why);
        others_ = PerUser{now, 0};
        others_logged_ = true;
      }
    } else {
      bool fresh = entry == users_.end();
      if (fresh) entry = users_.try_emplace(uid).first;
      PerUser& user = entry->second;
      if (!fresh && now - user.since < interval_) {
        ++user.unlogged;
      } else {
        std::string line = user.unlogged > 0 ? unlogged_line(user.unlogged, uid) + "; " : "";
        lines.push_back(line + "refused connection from pid " + std::to_string(pid) + ": " + why);
        user.since = now;
        user.unlogged = 0;
      }
    }
  }
  // Written outside the lock: the log may be slow, other users' refusals are not held.
  for (const std::string& line : lines) write_(line);
}

}  // namespace lid_helper
