#include "platform/haptics/haptics.hpp"

#include <mutex>

#include "platform/accessibility/backend.hpp"

namespace {

struct Journal {
  std::mutex mutex;
  std::vector<haptics::Performed> performed;
};

Journal& journal() {
  static Journal* j = new Journal();
  return *j;
}

}  // namespace

namespace haptics {

Performer& Performer::defaultPerformer() {
  static Performer performer;
  return performer;
}

void Performer::perform(Pattern pattern, PerformanceTime time) {
  // Nothing vibrates here. The journal is for the test driver alone: a host
  // that plays feedback for as long as it runs must not keep every call.
  if (!desktop::fakeDesktopPinned()) return;
  std::lock_guard lock(journal().mutex);
  journal().performed.push_back({pattern, time});
}

}  // namespace haptics

namespace desktop {

std::vector<haptics::Performed> performedHaptics() {
  std::lock_guard lock(journal().mutex);
  return journal().performed;
}

void clearPerformedHaptics() {
  std::lock_guard lock(journal().mutex);
  journal().performed.clear();
}

}  // namespace desktop
