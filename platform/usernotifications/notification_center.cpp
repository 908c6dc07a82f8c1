#include "platform/usernotifications/notification_center.hpp"

#include "platform/dispatch/background.hpp"

namespace usernotifications {

NotificationCenter& NotificationCenter::current() {
  static NotificationCenter* center = new NotificationCenter();  // never destroyed, as the system's
  return *center;
}

void NotificationCenter::requestAuthorization(unsigned options, Completion completion) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    outcome = outcome_;
    lastOptions_ = options;
  }
  dispatch::BackgroundPool::shared().post([outcome, completion = std::move(completion)] {
    switch (outcome) {
      case Outcome::Granted: return completion(true, std::nullopt);
      case Outcome::Denied: return completion(false, std::nullopt);
      case Outcome::NotAllowed:
        return completion(false,
                          foundation::Error::withDescription(kErrorDomain, kErrorNotificationsNotAllowed,
                                                             "Notifications are not allowed for this application"));
      case Outcome::OtherError: return completion(false, foundation::Error(kErrorDomain, 10));
    }
  });
}

void NotificationCenter::script(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

std::optional<unsigned> NotificationCenter::lastOptions() const {
  std::lock_guard lock(mutex_);
  return lastOptions_;
}

}  // namespace usernotifications
