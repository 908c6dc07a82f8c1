#pragma once
// Calls into one environment's JavaScript thread from any thread, at any
// time, also after that environment has ended. A host runs worker threads and
// any of them may load an addon: node frees a Worker's thread-safe functions
// with the Worker, and a thread that calls one afterwards aborts the process.
// Every `LateCall` is known to its environment, whose clean-up hook ends it
// (and releases its thread-safe function) before node frees anything; a post
// to an ended call does nothing, and a post that reaches an environment whose
// JavaScript has already stopped is dropped there. `Deferred` is a promise
// that can be let go unsettled when its environment ends; `LatePromise` is one
// settled once, later, from any thread.

#include <napi.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace napi_support {

// On the environment's thread: whether its JavaScript may still run (false
// once the environment is ending, before its clean-up hooks have run).
bool can_run_javascript(napi_env env);

class LateCall {
 public:
  // On the environment's JavaScript thread: the environment and the callback
  // the call was opened with (an empty function when it was opened without one).
  using Run = std::function<void(Napi::Env env, Napi::Function callback)>;

  struct Options {
    // Whether a call not yet closed keeps the host's loop alive (a pending
    // promise's does; a log channel's does not).
    bool keepsLoopAlive = true;
    // Posts waiting for the JavaScript thread at most; 0: no bound.
    std::size_t queueLimit = 0;
  };

  // On the JavaScript thread; throws the failure as a Napi::Error.
  static std::shared_ptr<LateCall> open(Napi::Env env, const char* name, Options options);
  static std::shared_ptr<LateCall> open(Napi::Env env, const char* name, Napi::Function callback, Options options);

  LateCall(const LateCall&) = delete;
  LateCall& operator=(const LateCall&) = delete;
  ~LateCall();  // closes

  // From any thread, without waiting: `run` goes to the JavaScript thread.
  // napi_ok when it is queued; napi_queue_full at the limit; napi_closing
  // once the call is closed or its environment ended (then `run` never runs).
  // What `run` throws is thrown into JavaScript, as the host's uncaught
  // exception; while the environment is going away, it is dropped, and once
  // its JavaScript has stopped `run` is not called at all.
  napi_status post(Run run);
  // `post`, then `close`, as one step: for a call that settles one thing.
  napi_status post_last(Run run);
  // From any thread: no more posts; the environment's loop is let go.
  void close();

  // From any thread: closes at once, dropping what is still queued (the
  // environment's clean-up hook ends every call of its environment).
  void end();

 private:
  LateCall() = default;
  napi_status post(Run run, bool last);

  std::mutex mutex_;
  napi_threadsafe_function tsfn_ = nullptr;  // none once closed or ended
};

// A promise made by node (never through the environment's global `Promise`,
// which the page or host may have replaced), settled on its environment's
// JavaScript thread. The environment's clean-up forgets a promise still
// pending then. Settling twice, or after that, does nothing.
class Deferred {
 public:
  // Throws the failure as a Napi::Error.
  static Deferred New(Napi::Env env);
  Deferred() = default;  // of no promise: settling it does nothing

  // Valid in the handle scope that made it.
  Napi::Promise Promise() const { return Napi::Promise(env_, promise_); }
  // Throw the failure as a Napi::Error (while the environment is being torn
  // down, the promise can no longer be settled).
  void Resolve(napi_value value) const;
  void Reject(napi_value value) const;
  // Resolves with what `build` makes, or rejects with what it throws, as
  // RejectWith does: a promise whose result cannot be built still settles,
  // whatever the building threw (a JavaScript error, std::bad_alloc, ...).
  void ResolveWith(const std::function<napi_value()>& build) const;
  // Rejects with the error of an exception caught in native code
  // (napi_support::failure_error).
  void RejectWith(const std::exception_ptr& failure) const;

  struct State;

 private:
  Deferred(napi_env env, napi_value promise, std::shared_ptr<State> state)
      : env_(env), promise_(promise), state_(std::move(state)) {}
  void Settle(bool resolve, napi_value value) const;

  napi_env env_ = nullptr;
  napi_value promise_ = nullptr;
  std::shared_ptr<State> state_;
};

// A promise settled once, later, from any thread. Until then it keeps the
// host's loop alive; when its environment ends first, settling does nothing.
class LatePromise {
 public:
  using Settle = std::function<void(Napi::Env env, const Deferred& deferred)>;

  // On the JavaScript thread; throws the failure as a Napi::Error.
  LatePromise(Napi::Env env, const char* name);

  Napi::Promise promise() const { return deferred_.Promise(); }
  // On the JavaScript thread, before the settling is handed to anyone.
  void reject_now(Napi::Value error);
  // From any thread, once: `settle` runs on the JavaScript thread. When it
  // throws before settling (its result could not be built), the promise is
  // rejected with what it threw (Deferred::RejectWith).
  void settle(Settle settle);

 private:
  Deferred deferred_;
  std::shared_ptr<LateCall> call_;
};

}  // namespace napi_support
