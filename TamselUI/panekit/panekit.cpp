// The module entry of panekit: `revision`, `create`, and the surface object
// with its seven methods. It validates arguments, converts JavaScript values,
// forwards each call to the surface's controller and delivers every outbound
// message to the host's callback in the order it was emitted: synchronously
// while `setPresented` runs with nothing queued, otherwise through a
// thread-safe function on a later turn of the event loop. Nothing is
// delivered after `close`.

#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "common/napi/binding.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/ui/text_ready.hpp"

#ifndef PANEKIT_REVISION
#error "PANEKIT_REVISION is set by the build"
#endif

namespace {

using tamsel_ui::NativeSurfaceController;

constexpr const char* kWrongThread = "Native UI requires the AppKit main thread";
constexpr const char* kCallFailed = "Native UI bridge call failed";
constexpr const char* kClosed = "Native UI surface is closed";

// Marks the objects `create` made: `this` of a method may be any object the
// host hands in, another addon's wrapped object too, whose native pointer is
// no Surface.
constexpr napi_type_tag kSurfaceTag = {0x9c0e4f51a7d2436bULL, 0xb18a5e2d07f3c964ULL};

struct DeliveryState {
  bool closed = false;
  napi_threadsafe_function threadsafeFunction = nullptr;
  napi_ref callback = nullptr;
  std::int32_t pending = 0;  // queued and not yet handed to Deliver
  std::vector<std::string>* collector = nullptr;
  // Replays of collected messages under way. A nested setPresented from
  // inside the callback queues its messages behind the replay's remaining
  // ones instead of delivering them ahead: delivery order is emission order.
  int replaying = 0;
};

struct PendingDelivery {
  std::shared_ptr<DeliveryState> delivery;
  std::string message;
};

struct Surface {
  std::shared_ptr<NativeSurfaceController> controller;
  std::shared_ptr<DeliveryState> delivery = std::make_shared<DeliveryState>();
  napi_env env = nullptr;

  void Close();
  ~Surface() { Close(); }
};

bool Check(napi_env env, napi_status status) {
  if (status == napi_ok) return true;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) napi_throw_error(env, nullptr, kCallFailed);
  return false;
}

napi_value Undefined(napi_env env) {
  napi_value u = nullptr;
  napi_get_undefined(env, &u);
  return u;
}

napi_value Throw(napi_env env, const std::string& message) {
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}

std::optional<std::string> ReadString(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (!Check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) return std::nullopt;
  std::string text(length + 1, '\0');
  if (!Check(env, napi_get_value_string_utf8(env, value, text.data(), text.size(), &length))) return std::nullopt;
  text.resize(length);
  return text;
}

// undefined gives no body; a string its UTF-8 bytes; a Buffer its bytes.
bool ReadBody(napi_env env, napi_value value, std::optional<std::string>& body) {
  napi_valuetype type;
  if (!Check(env, napi_typeof(env, value, &type))) return false;
  if (type == napi_undefined) return true;
  if (type == napi_string) {
    auto text = ReadString(env, value);
    if (!text) return false;
    body = std::move(*text);
    return true;
  }
  void* data = nullptr;
  std::size_t length = 0;
  if (!Check(env, napi_get_buffer_info(env, value, &data, &length))) return false;
  body = std::string(static_cast<const char*>(data), length);
  return true;
}

void Surface::Close() {
  if (delivery->closed) return;
  delivery->closed = true;
  if (controller) controller->close();
  if (auto tsfn = std::exchange(delivery->threadsafeFunction, nullptr)) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
  }
  if (delivery->callback) {
    napi_delete_reference(env, delivery->callback);
    delivery->callback = nullptr;
  }
}

void ForgetCallback(napi_env, void* finalizeData, void*) {
  auto* holder = static_cast<std::shared_ptr<DeliveryState>*>(finalizeData);
  (*holder)->threadsafeFunction = nullptr;
  delete holder;
}

// An exception thrown by the host's callback on an asynchronous delivery is
// handed to the host's uncaught-exception handling rather than swallowed.
void ReportCallbackException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok && error) napi_fatal_exception(env, error);
}

void Deliver(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<PendingDelivery> item(static_cast<PendingDelivery*>(data));
  --item->delivery->pending;
  if (!env || !callback || item->delivery->closed) return;
  napi_value undefined = nullptr, text = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  if (napi_create_string_utf8(env, item->message.data(), item->message.size(), &text) != napi_ok) return;
  napi_value result = nullptr;
  if (napi_call_function(env, undefined, callback, 1, &text, &result) != napi_ok) ReportCallbackException(env);
}

// Hands `message` to the host's callback on a later turn, behind every
// message queued before it.
void Queue(const std::shared_ptr<DeliveryState>& delivery, const std::string& message) {
  if (delivery->closed || !delivery->threadsafeFunction) return;
  auto* item = new PendingDelivery{delivery, message};
  if (napi_call_threadsafe_function(delivery->threadsafeFunction, item, napi_tsfn_nonblocking) == napi_ok) {
    ++delivery->pending;
  } else {
    delete item;
  }
}

// The emit function handed to the controller; main thread only.
void Emit(const std::shared_ptr<DeliveryState>& delivery, const std::string& message) {
  if (delivery->closed || !delivery->threadsafeFunction) return;
  if (delivery->collector && delivery->pending == 0 && delivery->replaying == 0) {
    delivery->collector->push_back(message);
    return;
  }
  Queue(delivery, message);
}

// What the controller emits while one `setPresented` runs, collected to be
// handed over before the call returns. The collector in place before is put
// back however the call ends: a presentation refused midway (its text, under
// a per-user process limit) throws through here, and a collector left behind
// would take every later message into this frame after it is gone.
class Collecting {
 public:
  explicit Collecting(std::shared_ptr<DeliveryState> delivery)
      : delivery_(std::move(delivery)), outer_(delivery_->collector) {
    delivery_->collector = &messages;
  }
  ~Collecting() { delivery_->collector = outer_; }
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;

  std::vector<std::string> messages;

 private:
  std::shared_ptr<DeliveryState> delivery_;
  std::vector<std::string>* outer_;
};

// The Surface of a surface object; null, with the error thrown, for any
// other value.
Surface* UnwrapSurface(napi_env env, napi_value self) {
  bool tagged = false;
  if (!Check(env, napi_check_object_type_tag(env, self, &kSurfaceTag, &tagged))) return nullptr;
  if (!tagged) {
    napi_throw_error(env, nullptr, kCallFailed);
    return nullptr;
  }
  void* data = nullptr;
  if (!Check(env, napi_unwrap(env, self, &data))) return nullptr;
  return static_cast<Surface*>(data);
}

// The checks every method but close begins with.
Surface* GetSurface(napi_env env, napi_callback_info info, std::size_t& argc, napi_value* argv) {
  if (!dispatch::isMainThread()) {
    napi_throw_error(env, nullptr, kWrongThread);
    return nullptr;
  }
  napi_value self = nullptr;
  if (!Check(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr))) return nullptr;
  auto* surface = UnwrapSurface(env, self);
  if (!surface) return nullptr;
  if (surface->delivery->closed) {
    napi_throw_error(env, nullptr, kClosed);
    return nullptr;
  }
  return surface;
}

napi_value Receive(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  Surface* surface = GetSurface(env, info, argc, argv);
  if (!surface) return nullptr;
  if (argc == 0) return Undefined(env);
  auto header = ReadString(env, argv[0]);
  if (!header) return nullptr;
  std::optional<std::string> body;
  if (argc < 2) napi_get_undefined(env, &argv[1]);
  if (!ReadBody(env, argv[1], body)) return nullptr;
  auto r = surface->controller->receive(*header, body ? std::optional<std::string_view>(*body) : std::nullopt);
  if (!r) return Throw(env, r.error().message());
  return Undefined(env);
}

napi_value Present(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  Surface* surface = GetSurface(env, info, argc, argv);
  if (!surface) return nullptr;
  if (argc != 1) return Undefined(env);
  bool presented = false;
  if (!Check(env, napi_get_value_bool(env, argv[0], &presented))) return nullptr;

  auto delivery = surface->delivery;
  std::vector<std::string> collected;
  {
    Collecting collecting(delivery);
    try {
      surface->controller->setPresented(presented);
    } catch (...) {
      // The controller took the refused presentation back: what it emitted
      // on the way (subscriptions and their ends among them) still reaches
      // the host, in order, on later turns, so that the host's view of this
      // surface stays the surface's own.
      for (const auto& message : collecting.messages) Queue(delivery, message);
      throw;
    }
    collected = std::move(collecting.messages);
  }
  if (collected.empty() || !delivery->callback) return Undefined(env);

  napi_value callback = nullptr, undefined = nullptr;
  if (!Check(env, napi_get_reference_value(env, delivery->callback, &callback))) return nullptr;
  if (!Check(env, napi_get_undefined(env, &undefined))) return nullptr;
  ++delivery->replaying;
  for (const auto& message : collected) {
    if (delivery->closed) break;
    napi_value text = nullptr;
    if (!Check(env, napi_create_string_utf8(env, message.data(), message.size(), &text))) break;
    napi_value result = nullptr;
    // A throwing callback stops the replay; its exception reaches the caller.
    if (napi_call_function(env, undefined, callback, 1, &text, &result) != napi_ok) break;
  }
  --delivery->replaying;
  return Undefined(env);
}

napi_value Focus(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  Surface* surface = GetSurface(env, info, argc, nullptr);
  if (!surface) return nullptr;
  napi_value result = nullptr;
  napi_get_boolean(env, surface->controller->focus(), &result);
  return result;
}

napi_value IsFocused(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  Surface* surface = GetSurface(env, info, argc, nullptr);
  if (!surface) return nullptr;
  napi_value result = nullptr;
  napi_get_boolean(env, surface->controller->isFocused(), &result);
  return result;
}

napi_value ExportReloadState(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  Surface* surface = GetSurface(env, info, argc, nullptr);
  if (!surface) return nullptr;
  auto text = surface->controller->exportReloadState();
  if (!text) return Throw(env, text.error().message());
  napi_value result = nullptr;
  if (!Check(env, napi_create_string_utf8(env, text->data(), text->size(), &result))) return nullptr;
  return result;
}

napi_value RestoreReloadState(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  Surface* surface = GetSurface(env, info, argc, argv);
  if (!surface) return nullptr;
  if (argc != 1) return Undefined(env);
  auto json = ReadString(env, argv[0]);
  if (!json) return nullptr;
  auto r = surface->controller->restoreReloadState(*json);
  if (!r) return Throw(env, r.error().message());
  return Undefined(env);
}

napi_value CloseSurface(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  if (!Check(env, napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr))) return nullptr;
  auto* surface = UnwrapSurface(env, self);
  if (!surface) return nullptr;
  surface->Close();
  return Undefined(env);
}

void FinalizeSurface(napi_env, void* data, void*) { delete static_cast<Surface*>(data); }

napi_value Create(napi_env env, napi_callback_info info) {
  if (!dispatch::isMainThread()) return Throw(env, kWrongThread);
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  if (!Check(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  if (argc < 3) {
    napi_throw_type_error(env, nullptr, "Expected route, scope and callback");
    return nullptr;
  }
  auto route = ReadString(env, argv[0]);
  if (!route) return nullptr;
  auto scope = ReadString(env, argv[1]);
  if (!scope) return nullptr;

  // Refused a thread (a process limit), this throws before anything is built.
  ui::prepareTextLayout();

  // Owned here until the object wraps it; deleting it closes what was built.
  auto surface = std::make_unique<Surface>();
  surface->env = env;
  auto& delivery = surface->delivery;

  napi_value name = nullptr;
  napi_create_string_utf8(env, "Tamsel AppKit UI", NAPI_AUTO_LENGTH, &name);
  auto* finalizeData = new std::shared_ptr<DeliveryState>(delivery);
  napi_status status = napi_create_threadsafe_function(env, argv[2], nullptr, name, 0, 1, finalizeData, ForgetCallback,
                                                       nullptr, Deliver, &delivery->threadsafeFunction);
  if (status != napi_ok) {
    delete finalizeData;
    Check(env, status);
    return nullptr;
  }
  napi_unref_threadsafe_function(env, delivery->threadsafeFunction);
  if (!Check(env, napi_create_reference(env, argv[2], 1, &delivery->callback))) return nullptr;

  auto controller = NativeSurfaceController::make(
      *route, *scope, [delivery](const std::string& message) { Emit(delivery, message); },
      tamsel_ui::NativeRouteRegistry::make);
  if (!controller) return Throw(env, controller.error().message());
  surface->controller = std::move(*controller);

  napi_value object = nullptr;
  napi_create_object(env, &object);
  auto* address = surface->controller->view().get();
  napi_value handle = nullptr;
  napi_create_buffer_copy(env, sizeof(address), &address, nullptr, &handle);

  // `handle` is defined as the object's own data property, never assigned:
  // an assignment would look up Object.prototype first, where a setter of
  // that name would take the view's address and leave the surface without
  // a handle of its own.
  napi_property_descriptor methods[] = {
      {"handle", nullptr, nullptr, nullptr, nullptr, handle, napi_default_jsproperty, nullptr},
      {"receive", nullptr, napi_support::guarded<Receive>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setPresented", nullptr, napi_support::guarded<Present>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"focus", nullptr, napi_support::guarded<Focus>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"isFocused", nullptr, napi_support::guarded<IsFocused>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"exportReloadState", nullptr, napi_support::guarded<ExportReloadState>, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"restoreReloadState", nullptr, napi_support::guarded<RestoreReloadState>, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"close", nullptr, napi_support::guarded<CloseSurface>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, object, sizeof(methods) / sizeof(methods[0]), methods);

  if (!Check(env, napi_type_tag_object(env, object, &kSurfaceTag))) return nullptr;
  if (!Check(env, napi_wrap(env, object, surface.get(), FinalizeSurface, nullptr, nullptr))) return nullptr;
  surface.release();  // the object owns it now
  return object;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  dispatch::attachMainQueue(env);
  // Text made ready now, while the host starts; refused, the first `create`
  // tries again and reports it.
  try {
    ui::prepareTextLayout();
  } catch (const std::system_error&) {}
  napi_value revision = nullptr;
  napi_create_string_utf8(env, PANEKIT_REVISION, NAPI_AUTO_LENGTH, &revision);
  napi_property_descriptor properties[] = {
      {"revision", nullptr, nullptr, nullptr, nullptr, revision, napi_default_jsproperty, nullptr},
      {"create", nullptr, napi_support::guarded<Create>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(properties), properties);
  return exports;
}

}  // namespace

NAPI_SUPPORT_MODULE_V8(Init)
