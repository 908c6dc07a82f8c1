#pragma once
// The event channel over Node-API: a thread-safe function bound to the
// panel's `onEvent`, unreferenced so that an open panel never keeps the
// host's event loop alive. Each queued event becomes a fresh object, built
// on the JavaScript thread; a throwing builder or callback is the host's
// uncaught exception.

#include <napi.h>

#include <memory>

#include "addons/fillsheet/mac/shared.hpp"

namespace fillsheet {

// Throws a JavaScript Error when Node-API refuses the function.
std::shared_ptr<EventSink> MakeNodeEventSink(Napi::Env env, Napi::Function onEvent);

// A JavaScript string of exactly the given UTF-16 code units.
Napi::String ToJS(Napi::Env env, const std::optional<std::u16string>& text);

}  // namespace fillsheet
