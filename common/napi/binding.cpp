#include "common/napi/binding.hpp"

#include "common/napi/late_call.hpp"

#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/process/thread_room.hpp"

namespace napi_support {
namespace {

struct Pending {
  std::unique_ptr<PromiseWork> work;
  Deferred deferred;
  napi_async_work handle = nullptr;
  std::string failure;  // what execute threw
  bool failed = false;
};

// The text of a native failure.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) { return e.what(); } catch (...) {
  }
  return "Unknown native failure";
}

void Execute(napi_env, void* data) {
  auto* pending = static_cast<Pending*>(data);
  try {
    pending->work->execute();
  } catch (...) {
    // Out of here it would end the process.
    pending->failed = true;
    pending->failure = FailureText(std::current_exception());
  }
}

// Also runs while a Worker's environment is being torn down, after node has
// stopped JavaScript there: the promise can then be neither resolved nor
// rejected, and nothing may throw out of here into node.
void Complete(napi_env raw_env, napi_status status, void* data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  napi_delete_async_work(raw_env, pending->handle);
  if (!can_run_javascript(raw_env)) return;
  Napi::Env env(raw_env);
  try {
    Napi::HandleScope scope(env);
    if (status == napi_cancelled) {
      pending->deferred.Reject(coded_error(env, "The asynchronous work was aborted.", "Cancelled").Value());
    } else if (pending->failed) {
      pending->deferred.Reject(coded_error(env, pending->failure, "GenericFailure").Value());
    } else {
      pending->deferred.ResolveWith([&]() -> napi_value { return pending->work->result(env); });
    }
  } catch (...) {
    // The environment is ending: there is no promise left to tell.
  }
}

}  // namespace

std::string_view status_code(napi_status status) {
  switch (status) {
    case napi_ok: return "Ok";
    case napi_invalid_arg: return "InvalidArg";
    case napi_object_expected: return "ObjectExpected";
    case napi_string_expected: return "StringExpected";
    case napi_name_expected: return "NameExpected";
    case napi_function_expected: return "FunctionExpected";
    case napi_number_expected: return "NumberExpected";
    case napi_boolean_expected: return "BooleanExpected";
    case napi_array_expected: return "ArrayExpected";
    case napi_generic_failure: return "GenericFailure";
    case napi_pending_exception: return "PendingException";
    case napi_cancelled: return "Cancelled";
    case napi_escape_called_twice: return "EscapeCalledTwice";
    case napi_handle_scope_mismatch: return "HandleScopeMismatch";
    case napi_callback_scope_mismatch: return "CallbackScopeMismatch";
    case napi_queue_full: return "QueueFull";
    case napi_closing: return "Closing";
    case napi_bigint_expected: return "BigintExpected";
    case napi_date_expected: return "DateExpected";
    case napi_arraybuffer_expected: return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected: return "DetachableArraybufferExpected";
    case napi_would_deadlock: return "WouldDeadlock";
    case napi_no_external_buffers_allowed: return "NoExternalBuffersAllowed";
    case napi_cannot_run_js: return "CannotRunJs";
  }
  return "Unknown";
}

Napi::Error coded_error(Napi::Env env, const std::string& message, std::string_view code) {
  // Node-API's own error `code` is an assignment (see define_data).
  napi_value error = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_error(env, nullptr, Napi::String::New(env, message), &error), Napi::Error());
  define_data(Napi::Object(env, error), {{"code", Napi::String::New(env, code.data(), code.size())}});
  return Napi::Error(env, error);
}

void define_data(Napi::Object object, std::initializer_list<Member> members) {
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(members.size());
  for (const Member& member : members)
    descriptors.push_back(
        {member.name, nullptr, nullptr, nullptr, nullptr, member.value, napi_default_jsproperty, nullptr});
  NAPI_THROW_IF_FAILED_VOID(object.Env(),
                            napi_define_properties(object.Env(), object, descriptors.size(), descriptors.data()));
}

void define_data(Napi::Object object, const std::string& name, napi_value value) {
  define_data(object, Napi::String::New(object.Env(), name), value);
}

void define_data(Napi::Object object, Napi::Name name, napi_value value) {
  napi_property_descriptor descriptor{nullptr, name, nullptr, nullptr, nullptr, value, napi_default_jsproperty,
                                      nullptr};
  NAPI_THROW_IF_FAILED_VOID(object.Env(), napi_define_properties(object.Env(), object, 1, &descriptor));
}

Napi::Object data_object(Napi::Env env, std::initializer_list<Member> members) {
  Napi::Object object = Napi::Object::New(env);
  define_data(object, members);
  return object;
}

Napi::Array data_array(Napi::Env env, const std::vector<napi_value>& elements) {
  Napi::Array array = Napi::Array::New(env, elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) define_data(array, std::to_string(i), elements[i]);
  return array;
}

std::int32_t to_int32(Napi::Env env, Napi::Value value) {
  std::int32_t result = 0;
  napi_status status = napi_get_value_int32(env, value, &result);
  if (status != napi_ok) {
    const napi_extended_error_info* info = nullptr;
    napi_get_last_error_info(env, &info);
    std::string message = info != nullptr && info->error_message != nullptr ? info->error_message : "Conversion failed";
    throw coded_error(env, message, status_code(status));
  }
  return result;
}

namespace {

// A failure met as the environment began to end may have left its exception
// pending: the error at hand is the one to tell.
void ClearPending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value dropped = nullptr;
    napi_get_and_clear_last_exception(env, &dropped);
  }
}

}  // namespace

void throw_unless_ending(napi_env env, const Napi::Error& error) {
  ClearPending(env);
  if (!can_run_javascript(env)) return;
  try {
    napi_throw(env, error.Value());
  } catch (const Napi::Error&) {
    // Its value could not be had: the environment is ending after all.
  }
}

void throw_unless_ending(napi_env env, const std::exception_ptr& failure) {
  ClearPending(env);
  if (!can_run_javascript(env)) return;
  if (napi_value error = failure_error(env, failure)) napi_throw(env, error);
}

napi_value failure_error(napi_env env, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Napi::Error& error) {
    try {
      return error.Value();
    } catch (const Napi::Error&) {
      return nullptr;  // its value could not be had: the environment is ending
    }
  } catch (...) {
    // Any other: a plain Error with its text, below.
  }
  std::string message = FailureText(failure);
  napi_value error = nullptr;
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, nullptr, text, &error) != napi_ok)
    return nullptr;
  return error;
}

namespace {

struct Export {
  Napi::Value (*body)(const Napi::CallbackInfo&);
  void* data;
};

// Node-API's own callback: node-addon-api's wrappers do work of their own
// before the body (reading the call's arguments), and a failure there would
// reach node as a C++ exception.
napi_value CallExport(napi_env env, napi_callback_info raw) {
  void* data = nullptr;
  if (napi_get_cb_info(env, raw, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) return nullptr;
  const auto* entry = static_cast<const Export*>(data);
  Napi::Value result = guard(Napi::Env(env), [&] {
    Napi::CallbackInfo info(env, raw);
    info.SetData(entry->data);
    return entry->body(info);
  });
  return result;
}

}  // namespace

Napi::Function export_function(Napi::Env env, Napi::Value (*body)(const Napi::CallbackInfo&), const char* name,
                               void* data) {
  auto entry = std::make_unique<Export>(Export{body, data});
  napi_value function = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, CallExport, entry.get(), &function),
                       Napi::Function());
  NAPI_THROW_IF_FAILED(env,
                       napi_add_finalizer(
                           env, function, entry.get(),
                           [](napi_env, void* data, void*) { delete static_cast<Export*>(data); }, nullptr, nullptr),
                       Napi::Function());
  entry.release();
  return Napi::Function(env, function);
}

namespace {

std::atomic<bool> pool_started{false};

// As libuv counts the pool's threads when it starts it.
int PoolSize() {
  int size = 4;
  if (const char* text = std::getenv("UV_THREADPOOL_SIZE")) size = std::atoi(text);
  // libuv holds the count unsigned: a negative one is past the largest.
  if (size < 0 || size > 1024) size = 1024;
  return size == 0 ? 1 : size;
}

}  // namespace

void start_worker_pool() {
  if (pool_started.load(std::memory_order_acquire)) return;
  static std::mutex starting;
  std::lock_guard lock(starting);
  if (pool_started.load(std::memory_order_relaxed)) return;
  process::ensureRoomForThreads(PoolSize());
  // Started by a work of our own on a loop of our own, run here to its end:
  // no environment's loop is left a request of ours, whichever environment
  // (a Worker's, about to end) asks first. libuv has made every pool thread
  // once uv_queue_work returns, so the work is taken back at once where it
  // could be: a pool busy with the host's own work (a read of a pipe no one
  // writes) would otherwise hold this thread until a place came free.
  uv_loop_t loop;
  if (int failure = uv_loop_init(&loop); failure != 0) throw std::system_error(-failure, std::generic_category());
  uv_work_t work{};
  int failure = uv_queue_work(
      &loop, &work, [](uv_work_t*) {}, [](uv_work_t*, int) {});
  if (failure == 0) uv_cancel(reinterpret_cast<uv_req_t*>(&work));
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  if (failure != 0) throw std::system_error(-failure, std::generic_category());
  pool_started.store(true, std::memory_order_release);
}

void start_worker_pool_if_room() noexcept {
  try {
    start_worker_pool();
  } catch (...) {
    // No room now: the first work tries again.
  }
}

Napi::Promise PromiseWork::queue(Napi::Env env, std::unique_ptr<PromiseWork> work, const char* name) {
  start_worker_pool();
  auto pending = std::make_unique<Pending>(Pending{std::move(work), Deferred::New(env), nullptr, "", false});
  Napi::Promise promise = pending->deferred.Promise();
  napi_status status = napi_create_async_work(env, nullptr, Napi::String::New(env, name), Execute, Complete,
                                              pending.get(), &pending->handle);
  if (status == napi_ok) status = napi_queue_async_work(env, pending->handle);
  if (status != napi_ok) {
    if (pending->handle != nullptr) napi_delete_async_work(env, pending->handle);
    throw coded_error(env, "The work could not be queued.", status_code(status));
  }
  pending.release();
  return promise;
}

}  // namespace napi_support
