// A test-only addon: shows from node that the main queue runs on the loading
// thread, driven by the event loop, with work arriving from other threads.

#include <node_api.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/node_driver.hpp"

namespace {

using dispatch::MainQueue;

// A JavaScript callback kept across turns and called from a queue task.
struct Callback {
  napi_env env;
  napi_ref ref = nullptr;
  napi_async_context context = nullptr;
  Callback(napi_env e, napi_value fn) : env(e) {
    napi_create_reference(env, fn, 1, &ref);
    napi_value name;
    napi_create_string_utf8(env, "dispatchTest", NAPI_AUTO_LENGTH, &name);
    napi_async_init(env, nullptr, name, &context);
  }
  ~Callback() {
    napi_async_destroy(env, context);
    napi_delete_reference(env, ref);
  }
  void call(std::vector<napi_value> (*args)(napi_env, void*), void* data) {
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    napi_value fn, global, result;
    napi_get_reference_value(env, ref, &fn);
    napi_get_global(env, &global);
    auto argv = args(env, data);
    napi_make_callback(env, context, global, fn, argv.size(), argv.data(), &result);
    napi_close_handle_scope(env, scope);
  }
};

napi_value boolean(napi_env env, bool b) {
  napi_value v;
  napi_get_boolean(env, b, &v);
  return v;
}
napi_value number(napi_env env, double d) {
  napi_value v;
  napi_create_double(env, d, &v);
  return v;
}

// isMainThread(): answered for the calling (JavaScript) thread.
napi_value IsMainThread(napi_env env, napi_callback_info) { return boolean(env, dispatch::isMainThread()); }

// isMainThreadFromWorker(): asked on a fresh thread.
napi_value IsMainThreadFromWorker(napi_env env, napi_callback_info) {
  bool answer = true;
  std::thread([&] { answer = dispatch::isMainThread(); }).join();
  return boolean(env, answer);
}

struct Burst {
  int expected = 0;
  int ran = 0;
  bool allOnMain = true;
  bool inOrder = true;
  std::unique_ptr<Callback> done;
};

// postFromThread(n, done): a worker thread posts n tasks; done(ran, allOnMain, inOrder).
napi_value PostFromThread(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  int32_t n = 0;
  napi_get_value_int32(env, argv[0], &n);
  auto burst = std::make_shared<Burst>();
  burst->expected = n;
  burst->done = std::make_unique<Callback>(env, argv[1]);
  std::thread([burst, n] {
    for (int i = 0; i < n; ++i)
      MainQueue::main().post([burst, i] {
        if (!dispatch::isMainThread()) burst->allOnMain = false;
        if (i != burst->ran) burst->inOrder = false;
        if (++burst->ran == burst->expected)
          burst->done->call(
              [](napi_env e, void* d) {
                auto* b = static_cast<Burst*>(d);
                return std::vector<napi_value>{number(e, b->ran), boolean(e, b->allOnMain), boolean(e, b->inOrder)};
              },
              burst.get());
      });
  }).detach();
  return nullptr;
}

struct Chain {
  int remaining = 0;
  int turns = 0;
  std::unique_ptr<Callback> done;
};

void step(std::shared_ptr<Chain> chain) {
  ++chain->turns;
  if (--chain->remaining > 0) {
    MainQueue::main().post([chain] { step(chain); });
    return;
  }
  chain->done->call(
      [](napi_env e, void* d) { return std::vector<napi_value>{number(e, static_cast<Chain*>(d)->turns)}; },
      chain.get());
}

// chain(n, done): a task that posts its successor, n links; done(turns).
napi_value ChainTasks(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  auto chain = std::make_shared<Chain>();
  napi_get_value_int32(env, argv[0], &chain->remaining);
  chain->done = std::make_unique<Callback>(env, argv[1]);
  MainQueue::main().post([chain] { step(chain); });
  return nullptr;
}

struct Delayed {
  std::unique_ptr<Callback> done;
  dispatch::Cancellable timer;
  double start = 0;
};

// after(ms, done): a main-queue timer; done(elapsedMs).
napi_value After(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  double ms = 0;
  napi_get_value_double(env, argv[0], &ms);
  auto delayed = std::make_shared<Delayed>();
  delayed->done = std::make_unique<Callback>(env, argv[1]);
  delayed->start = MainQueue::main().now();
  // The timer's task owns the state; the handle inside only needs to outlive the firing.
  delayed->timer = MainQueue::main().postAfter(ms / 1000.0, [delayed] {
    double elapsed = (MainQueue::main().now() - delayed->start) * 1000.0;
    delayed->done->call(
        [](napi_env e, void* d) { return std::vector<napi_value>{number(e, *static_cast<double*>(d))}; }, &elapsed);
    delayed->timer.release();
  });
  return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
  dispatch::attachMainQueue(env);
  napi_property_descriptor props[] = {
      {"isMainThread", nullptr, IsMainThread, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"isMainThreadFromWorker", nullptr, IsMainThreadFromWorker, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"postFromThread", nullptr, PostFromThread, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"chain", nullptr, ChainTasks, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"after", nullptr, After, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof(props) / sizeof(props[0]), props);
  return exports;
}

}  // namespace

NAPI_MODULE(dispatch_test_addon, Init)
