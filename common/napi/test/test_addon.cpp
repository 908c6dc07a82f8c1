// An addon on the shared binding layer alone, for node's test runner: a
// promise for each road by which the layer settles one from a result built
// on the JavaScript thread (work on node's worker pool, a late promise whose
// settling throws before it settles, a late promise resolved with a result
// whose building throws), and a result that throws what it is asked to: a
// JavaScript error, a standard exception (std::bad_alloc among them) or
// something else altogether. No addon of the tree throws those on purpose;
// here they stand for an allocation that fails under a memory limit, a
// library's own exception and the like.

#include <napi.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"

namespace {

// The answer for `kind`: 42, or what it throws.
napi_value Build(Napi::Env env, const std::string& kind) {
  if (kind == "javascript") throw Napi::Error::New(env, "the result cannot be built");
  if (kind == "standard") throw std::runtime_error("a library failed while building");
  if (kind == "allocation") throw std::bad_alloc();
  if (kind == "other") throw 7;
  return Napi::Number::New(env, 42);
}

// settle(road, kind) -> a promise settled along `road` with Build(kind).
Napi::Value Settle(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string road = info[0].As<Napi::String>();
  std::string kind = info[1].As<Napi::String>();
  if (road == "work")
    return napi_support::queue_promise_work<int>(
        env, "napi_support test", [] { return 0; },
        [kind](Napi::Env env, const int&) { return Napi::Value(env, Build(env, kind)); });
  napi_support::LatePromise late(env, "napi_support test");
  if (road == "late")
    late.settle([kind](Napi::Env env, const napi_support::Deferred& deferred) { deferred.Resolve(Build(env, kind)); });
  else
    late.settle([kind](Napi::Env env, const napi_support::Deferred& deferred) {
      deferred.ResolveWith([&] { return Build(env, kind); });
    });
  return late.promise();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  napi_support::define_data(exports, {{"settle", napi_support::export_function(env, Settle, "settle")}});
  return exports;
}

}  // namespace

NAPI_SUPPORT_MODULE_V8(Init)
