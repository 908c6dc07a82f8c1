#pragma once
// Drives the main queue from the host's event loop. Loaded into node, an addon
// calls attachMainQueue(env) from its module initialiser: loaded on the
// process's initial thread, that thread becomes the main thread, posts from any thread wake the loop through a libuv
// async handle, and each wake-up runs one turn. Work posted during a turn gets
// its own later wake-up, so a queue that keeps posting never starves timers,
// I/O or JavaScript.

#include <node_api.h>

#include "platform/dispatch/main_queue.hpp"

struct uv_loop_s;

namespace dispatch {

// Idempotent per queue. The main queue belongs to the process's initial
// thread, the one the platform's user interface runs on: from any other
// thread (a Worker's) this attaches nothing, and what the Worker posts runs
// on the initial thread once that thread has attached. The handles never keep the loop alive on their own:
// the host decides when the process ends, as it does with the platform's
// run loop. Detaches itself when the environment is torn down.
napi_status attachMainQueue(napi_env env, MainQueue& queue = MainQueue::main());

// Whether a loop drives the queue now: until the initial thread has attached
// it, what a Worker posts waits.
bool isMainQueueAttached(MainQueue& queue = MainQueue::main());

// For a loop without Node-API around it.
void attachMainQueueToLoop(uv_loop_s* loop, MainQueue& queue = MainQueue::main());
void detachMainQueue(MainQueue& queue = MainQueue::main());

}  // namespace dispatch
