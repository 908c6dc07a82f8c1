#include "addons/fillsheet/mac/shared_node.hpp"

#include "common/napi/binding.hpp"

namespace fillsheet {
namespace {

// Defined, never assigned (napi_support::define_data): a setter on
// Object.prototype runs not, and a field the host named "__proto__" is a
// field like any other.
Napi::Object BuildEvent(Napi::Env env, const PanelEvent& event) {
  auto object = napi_support::data_object(env, {{"type", Napi::String::New(env, event.type)}});
  for (const auto& [key, value] : event.fields) {
    napi_value field = nullptr;
    if (std::holds_alternative<std::nullptr_t>(value))
      field = env.Null();
    else if (auto* b = std::get_if<bool>(&value))
      field = Napi::Boolean::New(env, *b);
    else if (auto* properties = std::get_if<PanelEvent::Properties>(&value)) {
      auto inner = Napi::Object::New(env);
      // Values cross as UTF-8: a lone surrogate arrives replaced.
      for (const auto& [name, text] : *properties)
        napi_support::define_data(inner, ToJS(env, name), Napi::String::New(env, ToJS(env, text).Utf8Value()));
      field = inner;
    } else
      field = ToJS(env, std::get<std::u16string>(value));
    napi_support::define_data(object, key, field);
  }
  return object;
}

void Deliver(Napi::Env env, Napi::Function onEvent, std::nullptr_t*, EventSink::Queued* raw) {
  std::unique_ptr<EventSink::Queued> queued(raw);
  // No environment: the function is being torn down.
  if (static_cast<napi_env>(env) == nullptr || static_cast<napi_value>(onEvent) == nullptr) return;
  if (*queued->cancelled) return;
  try {
    onEvent.Call(env.Undefined(), {BuildEvent(env, queued->event)});
  } catch (const Napi::Error& e) { napi_fatal_exception(env, e.Value()); }
}

using EventFunction = Napi::TypedThreadSafeFunction<std::nullptr_t, EventSink::Queued, Deliver>;

class NodeChannel final : public EventSink::Channel {
 public:
  NodeChannel(Napi::Env env, Napi::Function onEvent)
      : function_(EventFunction::New(env, onEvent, "fillsheet event", 0, 1)) {
    function_.Unref(env);
  }
  bool queue(std::unique_ptr<EventSink::Queued> event) override {
    if (function_.NonBlockingCall(event.get()) != napi_ok) return false;
    event.release();  // the queue owns it until Deliver
    return true;
  }
  void release() override { function_.Release(); }

 private:
  EventFunction function_;
};

}  // namespace

Napi::String ToJS(Napi::Env env, const std::optional<std::u16string>& text) {
  if (!text) return Napi::String::New(env, u"");
  return Napi::String::New(env, *text);
}

std::shared_ptr<EventSink> MakeNodeEventSink(Napi::Env env, Napi::Function onEvent) {
  return std::make_shared<EventSink>(std::make_unique<NodeChannel>(env, onEvent));
}

}  // namespace fillsheet
