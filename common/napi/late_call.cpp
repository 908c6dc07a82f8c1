#include "common/napi/late_call.hpp"

#include "common/napi/binding.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace napi_support {
namespace {

// The calls of one environment, for its clean-up hook. Held weakly: a call
// belongs to whoever will post to it, and may go before its environment.
// And its pending promises, which it lets go of.
struct Calls {
  std::mutex mutex;
  std::vector<std::weak_ptr<LateCall>> calls;
  std::set<std::shared_ptr<Deferred::State>> promises;
};

std::mutex environmentsMutex;
// Never destroyed: threads may still post while the process exits.
std::map<napi_env, std::shared_ptr<Calls>>& environments() {
  static auto* map = new std::map<napi_env, std::shared_ptr<Calls>>();
  return *map;
}

}  // namespace

struct Deferred::State {
  napi_deferred deferred = nullptr;  // none once settled or let go
  std::weak_ptr<Calls> calls;
};

namespace {

// On the JavaScript thread, as its environment ends: the promise can no longer
// be settled, and node has no way to free a pending one's handle before the
// environment goes; it is forgotten here, never settled later.
void LetGo(Deferred::State& state) { state.deferred = nullptr; }

// Node runs the clean-up hooks of an environment before it frees the
// thread-safe functions made in it, so each call is ended while its function
// is still there to be released.
void EndEnvironment(void* data) {
  auto env = static_cast<napi_env>(data);
  std::shared_ptr<Calls> calls;
  {
    std::lock_guard lock(environmentsMutex);
    auto it = environments().find(env);
    if (it == environments().end()) return;
    calls = std::move(it->second);
    environments().erase(it);
  }
  std::vector<std::weak_ptr<LateCall>> ending;
  std::set<std::shared_ptr<Deferred::State>> pending;
  {
    std::lock_guard lock(calls->mutex);
    ending.swap(calls->calls);
    pending.swap(calls->promises);
  }
  for (const auto& weak : ending)
    if (auto call = weak.lock()) call->end();
  for (const auto& state : pending) LetGo(*state);
}

// On the JavaScript thread; registers the environment's hook with its first
// call or promise.
std::shared_ptr<Calls> CallsOf(napi_env env) {
  std::lock_guard lock(environmentsMutex);
  auto& entry = environments()[env];
  if (!entry) {
    napi_status status = napi_add_env_cleanup_hook(env, EndEnvironment, env);
    if (status != napi_ok) {
      environments().erase(env);
      NAPI_THROW_IF_FAILED(env, status, nullptr);
    }
    entry = std::make_shared<Calls>();
  }
  return entry;
}

void Enlist(napi_env env, const std::shared_ptr<LateCall>& call) {
  std::shared_ptr<Calls> calls = CallsOf(env);
  std::lock_guard lock(calls->mutex);
  auto& list = calls->calls;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }), list.end());
  list.push_back(call);
}

void RunOnJavaScriptThread(napi_env raw_env, napi_value callback, void*, void* data) {
  std::unique_ptr<LateCall::Run> run(static_cast<LateCall::Run*>(data));
  if (raw_env == nullptr) return;  // node is emptying the queue of a function it lets go
  // Node still calls here after the environment's JavaScript has stopped
  // (its clean-up hooks come later): whatever `run` would build or call there
  // fails, and node-addon-api makes some of those failures fatal.
  if (!can_run_javascript(raw_env)) return;
  Napi::Env env(raw_env);
  try {
    Napi::HandleScope scope(env);
    try {
      (*run)(env, callback != nullptr ? Napi::Function(env, callback) : Napi::Function());
    } catch (const Napi::Error& e) { e.ThrowAsJavaScriptException(); }
  } catch (...) {
    // While the environment is going away even the throwing fails: there is
    // nobody left to tell.
  }
}

napi_value Nothing(napi_env, napi_callback_info) { return nullptr; }

}  // namespace

bool can_run_javascript(napi_env env) {
  // Turning a number into a number runs no JavaScript, but node answers it
  // only where JavaScript may run: once the environment is ending (a Worker
  // being terminated, a host exiting) it refuses with a status of its own.
  napi_value number = nullptr;
  napi_value same = nullptr;
  return napi_create_int32(env, 0, &number) == napi_ok && napi_coerce_to_number(env, number, &same) == napi_ok;
}

std::shared_ptr<LateCall> LateCall::open(Napi::Env env, const char* name, Options options) {
  return open(env, name, Napi::Function(), options);
}

std::shared_ptr<LateCall> LateCall::open(Napi::Env env, const char* name, Napi::Function callback, Options options) {
  std::shared_ptr<LateCall> call(new LateCall());
  Enlist(env, call);
  // A thread-safe function wants a function or a call-back of its own; the
  // placeholder stands in for the callback a call is opened without.
  napi_value function = callback;
  if (function == nullptr)
    NAPI_THROW_IF_FAILED(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, Nothing, nullptr, &function), nullptr);
  napi_status status =
      napi_create_threadsafe_function(env, function, nullptr, Napi::String::New(env, name), options.queueLimit, 1,
                                      nullptr, nullptr, nullptr, RunOnJavaScriptThread, &call->tsfn_);
  if (status != napi_ok) {
    call->tsfn_ = nullptr;
    NAPI_THROW_IF_FAILED(env, status, nullptr);
  }
  if (!options.keepsLoopAlive) napi_unref_threadsafe_function(env, call->tsfn_);
  return call;
}

LateCall::~LateCall() { close(); }

napi_status LateCall::post(Run run) { return post(std::move(run), false); }

napi_status LateCall::post_last(Run run) { return post(std::move(run), true); }

napi_status LateCall::post(Run run, bool last) {
  std::lock_guard lock(mutex_);
  if (tsfn_ == nullptr) return napi_closing;
  auto* queued = new Run(std::move(run));
  napi_status status = napi_call_threadsafe_function(tsfn_, queued, napi_tsfn_nonblocking);
  if (status != napi_ok) delete queued;
  if (last) napi_release_threadsafe_function(std::exchange(tsfn_, nullptr), napi_tsfn_release);
  return status;
}

void LateCall::close() {
  std::lock_guard lock(mutex_);
  if (tsfn_ != nullptr) napi_release_threadsafe_function(std::exchange(tsfn_, nullptr), napi_tsfn_release);
}

void LateCall::end() {
  std::lock_guard lock(mutex_);
  // Abort: what is still queued is dropped, and node may free the function
  // with its environment.
  if (tsfn_ != nullptr) napi_release_threadsafe_function(std::exchange(tsfn_, nullptr), napi_tsfn_abort);
}

Deferred Deferred::New(Napi::Env env) {
  // Made by node itself: the environment's global `Promise` is the page's or
  // the host's to replace, and a constructor of theirs could keep what it is
  // given and call it after this promise's state is gone.
  auto state = std::make_shared<State>();
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &state->deferred, &promise), Deferred());
  std::shared_ptr<Calls> calls;
  try {
    calls = CallsOf(env);
  } catch (...) {
    // Settled, so that node frees its handle; nobody has seen the promise.
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, state->deferred, undefined);
    throw;
  }
  state->calls = calls;
  {
    std::lock_guard lock(calls->mutex);
    calls->promises.insert(state);
  }
  return Deferred(env, promise, std::move(state));
}

void Deferred::Resolve(napi_value value) const { Settle(true, value); }
void Deferred::Reject(napi_value value) const { Settle(false, value); }

void Deferred::ResolveWith(const std::function<napi_value()>& build) const {
  napi_value value = nullptr;
  try {
    value = build();
  } catch (...) {
    RejectWith(std::current_exception());
    return;
  }
  Resolve(value);
}

void Deferred::RejectWith(const std::exception_ptr& failure) const {
  // Made only while the promise is still pending: the error of a failure
  // met after settling, or once the environment has let it go, tells nobody.
  if (!state_ || state_->deferred == nullptr) return;
  // None when the environment is ending: then nothing can be settled.
  if (napi_value error = failure_error(env_, failure)) Reject(error);
}

void Deferred::Settle(bool resolve, napi_value value) const {
  if (!state_ || state_->deferred == nullptr) return;  // settled, or let go with its environment
  napi_deferred deferred = std::exchange(state_->deferred, nullptr);
  if (auto calls = state_->calls.lock()) {
    std::lock_guard lock(calls->mutex);
    calls->promises.erase(state_);
  }
  NAPI_THROW_IF_FAILED_VOID(
      env_, resolve ? napi_resolve_deferred(env_, deferred, value) : napi_reject_deferred(env_, deferred, value));
}

LatePromise::LatePromise(Napi::Env env, const char* name)
    : deferred_(Deferred::New(env)), call_(LateCall::open(env, name, LateCall::Options{})) {}

void LatePromise::reject_now(Napi::Value error) {
  call_->close();
  deferred_.Reject(error);
}

void LatePromise::settle(Settle settle) {
  call_->post_last([deferred = deferred_, settle = std::move(settle)](Napi::Env env, Napi::Function) {
    try {
      settle(env, deferred);
    } catch (...) {
      deferred.RejectWith(std::current_exception());  // nothing once it has settled
    }
  });
}

}  // namespace napi_support
