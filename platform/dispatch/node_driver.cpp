#include "platform/dispatch/node_driver.hpp"

#include <uv.h>

#include <cmath>
#include <map>
#include <mutex>

namespace dispatch {
namespace {

struct Driver {
  MainQueue* queue = nullptr;
  uv_async_t async{};
  uv_timer_t timer{};
  int openHandles = 0;
  // Posting threads reach the async handle only through this, so that a
  // detach can shut them out before the handle is closed.
  struct Gate {
    std::mutex mutex;
    uv_async_t* async = nullptr;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

std::mutex registryMutex;
std::map<MainQueue*, Driver*>& registry() {
  static auto* drivers = new std::map<MainQueue*, Driver*>();
  return *drivers;
}

void rearm(Driver* d) {
  if (d->queue->hasReadyWork()) {
    uv_async_send(&d->async);
    return;
  }
  auto deadline = d->queue->nextDeadline();
  if (!deadline) {
    uv_timer_stop(&d->timer);
    return;
  }
  double wait = std::max(0.0, *deadline - d->queue->now());
  auto ms = static_cast<uint64_t>(std::ceil(wait * 1000.0));
  uv_timer_start(
      &d->timer,
      [](uv_timer_t* t) {
        auto* driver = static_cast<Driver*>(t->data);
        driver->queue->runTurn();
        rearm(driver);
      },
      ms, 0);
}

void onAsync(uv_async_t* handle) {
  auto* d = static_cast<Driver*>(handle->data);
  d->queue->runTurn();
  rearm(d);
}

void onClosed(uv_handle_t* handle) {
  auto* d = static_cast<Driver*>(handle->data);
  if (--d->openHandles == 0) delete d;
}

}  // namespace

void attachMainQueueToLoop(uv_loop_s* loop, MainQueue& queue) {
  std::lock_guard lock(registryMutex);
  if (registry().count(&queue)) return;
  auto* d = new Driver();
  d->queue = &queue;
  uv_async_init(loop, &d->async, onAsync);
  uv_timer_init(loop, &d->timer);
  d->async.data = d;
  d->timer.data = d;
  d->openHandles = 2;
  uv_unref(reinterpret_cast<uv_handle_t*>(&d->async));
  uv_unref(reinterpret_cast<uv_handle_t*>(&d->timer));
  d->gate->async = &d->async;
  registry()[&queue] = d;

  queue.bindToCurrentThread();
  queue.setWaker([gate = d->gate] {
    std::lock_guard g(gate->mutex);
    if (gate->async) uv_async_send(gate->async);
  });
  // Work posted before the loop was attached.
  uv_async_send(&d->async);
}

void detachMainQueue(MainQueue& queue) {
  Driver* d = nullptr;
  {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(&queue);
    if (it == registry().end()) return;
    d = it->second;
    registry().erase(it);
  }
  queue.setWaker(nullptr);
  {
    std::lock_guard g(d->gate->mutex);
    d->gate->async = nullptr;
  }
  uv_timer_stop(&d->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&d->async), onClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&d->timer), onClosed);
}

bool isMainQueueAttached(MainQueue& queue) {
  std::lock_guard lock(registryMutex);
  return registry().contains(&queue);
}

napi_status attachMainQueue(napi_env env, MainQueue& queue) {
  // The first attach binds the queue for the whole process: a Worker that
  // took it would take it with it when it ends.
  if (!isInitialThread()) return napi_ok;
  uv_loop_s* loop = nullptr;
  napi_status status = napi_get_uv_event_loop(env, &loop);
  if (status != napi_ok) return status;
  {
    std::lock_guard lock(registryMutex);
    if (registry().count(&queue)) return napi_ok;
  }
  attachMainQueueToLoop(loop, queue);
  return napi_add_env_cleanup_hook(
      env, [](void* arg) { detachMainQueue(*static_cast<MainQueue*>(arg)); }, &queue);
}

}  // namespace dispatch
