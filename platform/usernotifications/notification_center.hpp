#pragma once
// The user-notification center's authorisation request, as a fake: there is
// no permission prompt here, so each request ends with the outcome scripted
// for the center (granted by default), delivered later on another thread as
// the system delivers its completion.

#include <functional>
#include <mutex>
#include <optional>

#include "platform/foundation/error.hpp"

namespace usernotifications {

inline constexpr const char* kErrorDomain = "UNErrorDomain";
// The user does not allow notifications for the application.
inline constexpr std::int64_t kErrorNotificationsNotAllowed = 1;

enum AuthorizationOptions : unsigned { kBadge = 1, kSound = 2, kAlert = 4 };

enum class Outcome {
  Granted,     // completion(true, none)
  Denied,      // completion(false, none)
  NotAllowed,  // completion(false, UNErrorDomain 1)
  OtherError,  // completion(false, UNErrorDomain 10, without a description of its own)
};

class NotificationCenter {
 public:
  using Completion = std::function<void(bool granted, std::optional<foundation::Error> error)>;

  // The process's one center.
  static NotificationCenter& current();

  // Any thread; `completion` runs once, on a background thread.
  void requestAuthorization(unsigned options, Completion completion);

  void script(Outcome outcome);
  // The options of the last request, for tests.
  std::optional<unsigned> lastOptions() const;

 private:
  mutable std::mutex mutex_;
  Outcome outcome_ = Outcome::Granted;
  std::optional<unsigned> lastOptions_;
};

}  // namespace usernotifications
