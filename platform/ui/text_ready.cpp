#include "platform/ui/text_ready.hpp"

#include <mutex>

#include "common/process/thread_room.hpp"
#include "platform/ui/text.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {

void prepareTextLayout() {
  static std::mutex mutex;
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (ready) return;
  process::ensureRoomForThreads(1);  // throws when no thread can be made now
  fontMetrics(Font{});
  ready = true;
}

}  // namespace ui
