#include "common/napi/late_call.hpp"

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
  napi_ref resolve = nullptr;
  napi_ref reject = nullptr;
  std::weak_ptr<Calls> calls;
};

namespace {

// On the JavaScript thread: the references go, so the functions can.
void LetGo(napi_env env, Deferred::State& state) {
  if (state.resolve != nullptr) napi_delete_reference(env, std::exchange(state.resolve, nullptr));
  if (state.reject != nullptr) napi_delete_reference(env, std::exchange(state.reject, nullptr));
}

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
  for (const auto& state : pending) LetGo(env, *state);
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

// The executor of a promise made here: keeps the two functions it is given,
// by reference (their handles end with this call).
napi_value KeepResolvingFunctions(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, &data) != napi_ok || argc < 2) return nullptr;
  auto* state = static_cast<Deferred::State*>(data);
  if (state->resolve != nullptr) return nullptr;  // once only
  napi_valuetype types[2] = {napi_undefined, napi_undefined};
  for (int i = 0; i < 2; ++i) napi_typeof(env, argv[i], &types[i]);
  if (types[0] != napi_function || types[1] != napi_function) return nullptr;
  if (napi_create_reference(env, argv[0], 1, &state->resolve) != napi_ok) return nullptr;
  if (napi_create_reference(env, argv[1], 1, &state->reject) != napi_ok) LetGo(env, *state);
  return nullptr;
}

void RunOnJavaScriptThread(napi_env raw_env, napi_value callback, void*, void* data) {
  std::unique_ptr<LateCall::Run> run(static_cast<LateCall::Run*>(data));
  if (raw_env == nullptr) return;  // node is emptying the queue of a function it lets go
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
  auto state = std::make_shared<State>();
  napi_value executor = nullptr;
  napi_value global = nullptr;
  napi_value constructor = nullptr;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, "", 0, KeepResolvingFunctions, state.get(), &executor));
  NAPI_THROW_IF_FAILED_VOID(env, napi_get_global(env, &global));
  NAPI_THROW_IF_FAILED_VOID(env, napi_get_named_property(env, global, "Promise", &constructor));
  napi_status status = napi_new_instance(env, constructor, 1, &executor, &promise);
  if (status != napi_ok || state->resolve == nullptr || state->reject == nullptr) {
    LetGo(env, *state);
    NAPI_THROW_IF_FAILED_VOID(env, status);
    throw Napi::Error::New(env, "The promise could not be made.");
  }
  std::shared_ptr<Calls> calls = CallsOf(env);
  state->calls = calls;
  {
    std::lock_guard lock(calls->mutex);
    calls->promises.insert(state);
  }
  return Deferred(env, promise, std::move(state));
}

void Deferred::Resolve(napi_value value) const { Settle(true, value); }
void Deferred::Reject(napi_value value) const { Settle(false, value); }

void Deferred::Settle(bool resolve, napi_value value) const {
  if (!state_ || state_->resolve == nullptr) return;  // settled, or let go with its environment
  napi_value function = nullptr;
  napi_get_reference_value(env_, resolve ? state_->resolve : state_->reject, &function);
  LetGo(env_, *state_);
  if (auto calls = state_->calls.lock()) {
    std::lock_guard lock(calls->mutex);
    calls->promises.erase(state_);
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env_, &undefined);
  NAPI_THROW_IF_FAILED_VOID(env_, napi_call_function(env_, undefined, function, 1, &value, nullptr));
}

LatePromise::LatePromise(Napi::Env env, const char* name)
    : deferred_(Deferred::New(env)), call_(LateCall::open(env, name, LateCall::Options{})) {}

void LatePromise::reject_now(Napi::Value error) {
  call_->close();
  deferred_.Reject(error);
}

void LatePromise::settle(Settle settle) {
  call_->post_last(
      [deferred = deferred_, settle = std::move(settle)](Napi::Env env, Napi::Function) { settle(env, deferred); });
}

}  // namespace napi_support
