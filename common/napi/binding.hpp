#pragma once
// What our addons share on top of node-addon-api (built with C++ exceptions):
// errors that carry a `code` (the binding layer's status names, such as
// "NumberExpected" or "GenericFailure", for the host to tell failures apart),
// argument conversions that throw them, and work that runs on node's worker
// pool and settles a promise on the JavaScript thread.

#include <napi.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace napi_support {

// "NumberExpected" for napi_number_expected, and so on for every status.
std::string_view status_code(napi_status status);

// An Error with `message` and a `code` property.
Napi::Error coded_error(Napi::Env env, const std::string& message, std::string_view code);

// Results handed to JavaScript get their properties as an object literal
// does: own data properties (writable, enumerable, configurable), defined,
// never assigned. An assignment looks up the prototype chain first, where the
// host (or a page's code that reached it) may have put a setter or a
// read-only property of that name on Object.prototype: the setter would run
// inside the addon, taking the value or throwing, and the property would be
// missing from the result. Each throws a failure as a Napi::Error.
struct Member {
  const char* name;
  napi_value value;
};
void define_data(Napi::Object object, std::initializer_list<Member> members);
// A name not known at build time (a key the host chose, "__proto__" included).
void define_data(Napi::Object object, const std::string& name, napi_value value);
void define_data(Napi::Object object, Napi::Name name, napi_value value);
// A new object with `members`, in that order.
Napi::Object data_object(Napi::Env env, std::initializer_list<Member> members);
// A new array of `elements` (an indexed assignment meets setters on
// Array.prototype and Object.prototype alike).
Napi::Array data_array(Napi::Env env, const std::vector<napi_value>& elements);

// The binding layer's conversion of a value to a signed 32-bit integer; a
// value that is not a number throws its error, code "NumberExpected".
std::int32_t to_int32(Napi::Env env, Napi::Value value);

// A Worker's environment can be ended at any point of an export: what the
// export then makes fails, node-addon-api turns that into a Napi::Error, and
// throwing it into the ending environment is refused too, which
// node-addon-api answers with a C++ exception out of the export: the end of
// the process. An export run under `guard` never lets one out: its
// Napi::Error is thrown into JavaScript with plain Node-API, or dropped (the
// export answers undefined) once that environment's JavaScript has stopped.
// Any other exception (a thread that cannot be made under a process limit
// throws std::system_error, an allocation std::bad_alloc) would end the
// process just the same: it is thrown as a plain Error with its text.
void throw_unless_ending(napi_env env, const Napi::Error& error);
void throw_unless_ending(napi_env env, const std::exception_ptr& failure);

// The JavaScript error for an exception caught in native code: a
// Napi::Error's own value; any other as a plain Error with its text (a
// standard exception's what(), "Unknown native failure" for anything else).
// Thrown out of an export or rejecting a promise, the same failure reads the
// same. Null when the error cannot be made (the environment is ending).
napi_value failure_error(napi_env env, const std::exception_ptr& failure);

template <typename Body>
Napi::Value guard(Napi::Env env, Body&& body) {
  try {
    return body();
  } catch (const Napi::Error& error) { throw_unless_ending(env, error); } catch (...) {
    throw_unless_ending(env, std::current_exception());
  }
  return Napi::Value();
}

// The same rule for a callback written in plain Node-API (an export, a
// method, a class's constructor): `guarded<Body>` is the callback to hand to
// Node-API, with Body run under it.
template <napi_callback body>
napi_value guarded(napi_env env, napi_callback_info info) {
  try {
    return body(env, info);
  } catch (const Napi::Error& error) { throw_unless_ending(env, error); } catch (...) {
    throw_unless_ending(env, std::current_exception());
  }
  return nullptr;
}

// The function of an export whose body runs under `guard`; `data` is the
// body's CallbackInfo::Data().
Napi::Function export_function(Napi::Env env, Napi::Value (*body)(const Napi::CallbackInfo&), const char* name,
                               void* data = nullptr);

// A class whose instances are a T (a Napi::ObjectWrap<T>), made with
// Node-API's own callbacks: node-addon-api's class wrappers look up the
// native object, or read the call's arguments, before the method runs, and a
// failure there while a Worker ends would reach node as a C++ exception. Here
// the constructor and every method run under `guard` from their first step.
// An instance ends with its object (the finalizer), never by `delete`.
template <typename T>
using MethodBody = Napi::Value (T::*)(const Napi::CallbackInfo&);

namespace detail {

template <typename T, MethodBody<T> body>
napi_value CallMethod(napi_env env, napi_callback_info raw) {
  Napi::Value result = guard(Napi::Env(env), [&]() -> Napi::Value {
    Napi::CallbackInfo info(env, raw);
    T* self = T::Unwrap(info.This().As<Napi::Object>());
    return self != nullptr ? (self->*body)(info) : Napi::Value();
  });
  return result;
}

template <typename T>
napi_value Construct(napi_env env, napi_callback_info raw) {
  Napi::Value result = guard(Napi::Env(env), [&]() -> Napi::Value {
    napi_value target = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_get_new_target(env, raw, &target), Napi::Value());
    if (target == nullptr) throw Napi::TypeError::New(env, "Class constructors cannot be invoked without 'new'");
    Napi::CallbackInfo info(env, raw);
    new T(info);  // owned by its object from here; a throw undoes the wrap
    return info.This();
  });
  return result;
}

}  // namespace detail

// The prototype method `name` of a class made by `define_class<T>`.
template <typename T, MethodBody<T> body>
napi_property_descriptor class_method(const char* name) {
  return {name, nullptr, detail::CallMethod<T, body>, nullptr, nullptr, nullptr, napi_default, nullptr};
}

template <typename T>
Napi::Function define_class(Napi::Env env, const char* name, std::initializer_list<napi_property_descriptor> methods) {
  napi_value constructor = nullptr;
  NAPI_THROW_IF_FAILED(env,
                       napi_define_class(env, name, NAPI_AUTO_LENGTH, detail::Construct<T>, nullptr, methods.size(),
                                         methods.begin(), &constructor),
                       Napi::Function());
  return Napi::Function(env, constructor);
}

// Node's worker pool is libuv's, one for the whole process, started by the
// first work queued anywhere in it: libuv then makes all its threads
// (UV_THREADPOOL_SIZE, 4 unless set) and aborts the process when one cannot
// be made, as under a per-user process limit the user's other programs
// fill. Node itself may never have used it. So every work of ours is queued
// only once the pool is known to run: started by us, after room for as many
// threads was found (process::ensureRoomForThreads), or else refused with an
// Error ("Resource temporarily unavailable") having queued nothing; the next
// work tries again. An addon whose exports queue work calls
// `start_worker_pool_if_room` from its initialiser, so that a limit filled
// only later refuses none of them; without room there, loading still works.
void start_worker_pool();  // throws std::system_error
void start_worker_pool_if_room() noexcept;

// Work for the worker pool whose result settles a promise.
class PromiseWork {
 public:
  virtual ~PromiseWork() = default;
  // On a worker thread: no JavaScript values here.
  virtual void execute() = 0;
  // On the JavaScript thread: the value the promise resolves with.
  virtual Napi::Value result(Napi::Env env) = 0;

  // Queues the work and returns its promise. A work whose execute throws
  // rejects with a "GenericFailure" error; work the environment cancels
  // before it runs rejects with an abort error, code "Cancelled". Throws,
  // queuing nothing, when the pool cannot be started (start_worker_pool).
  static Napi::Promise queue(Napi::Env env, std::unique_ptr<PromiseWork> work, const char* name);
};

// `run` on the worker pool, then `build` on the JavaScript thread with its result.
template <typename T>
Napi::Promise queue_promise_work(Napi::Env env, const char* name, std::function<T()> run,
                                 std::function<Napi::Value(Napi::Env, const T&)> build) {
  class Work final : public PromiseWork {
   public:
    Work(std::function<T()> run, std::function<Napi::Value(Napi::Env, const T&)> build)
        : run_(std::move(run)), build_(std::move(build)) {}
    void execute() override { value_ = run_(); }
    Napi::Value result(Napi::Env env) override { return build_(env, *value_); }

   private:
    std::function<T()> run_;
    std::function<Napi::Value(Napi::Env, const T&)> build_;
    std::optional<T> value_;
  };
  return PromiseWork::queue(env, std::make_unique<Work>(std::move(run), std::move(build)), name);
}

// The module's initialiser under `guard`: a Worker may be ended while it
// loads the module.
template <typename Init>
napi_value register_module(napi_env env, napi_value exports, Init init) {
  Napi::Env environment(env);
  return guard(environment, [&]() -> Napi::Value { return init(environment, Napi::Object(env, exports)); });
}

}  // namespace napi_support

// The module entry of an addon built for Node-API version 8: registers
// `init` (Napi::Object(Napi::Env, Napi::Object)) and declares the version.
#define NAPI_SUPPORT_MODULE_V8(init)                                                        \
  extern "C" {                                                                              \
  NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) { \
    return napi_support::register_module(env, exports, init);                               \
  }                                                                                         \
  NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }             \
  }
