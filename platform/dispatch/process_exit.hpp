#pragma once
// Process-exit sources: a pidfd watched for its process's exit, delivering
// once to a serial queue or the main queue. One watcher thread serves the
// whole process (epoll over the pidfds). A process that has already exited
// when the source is armed fires at once.

#include <functional>

#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace dispatch {

class ProcessExitSource {
 public:
  using Task = std::function<void()>;

  // The source keeps its own duplicate of `pidfd`; the caller's stays the
  // caller's. The handler runs once on the queue after the process has
  // exited, unless the handle is cancelled (or dropped) before it runs.
  // A descriptor that cannot be watched (not a pidfd, closed) yields an
  // inactive handle and no handler.
  [[nodiscard]] static Cancellable watch(int pidfd, const SerialQueue& queue, Task handler);
  [[nodiscard]] static Cancellable watch(int pidfd, MainQueue& queue, Task handler);

 private:
  static Cancellable watch(int pidfd, std::function<void(Task)> post, Task handler);
};

}  // namespace dispatch
