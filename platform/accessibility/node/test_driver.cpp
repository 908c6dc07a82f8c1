// The fake desktop's test driver: what a user does to the desktop (the
// frontmost application, focused fields, held keys, input sources, taps),
// and the journals of what the addons posted and played. Loaded beside the
// addon under test, it shares the fake desktop, the toolkit and the main
// queue with it. Never installed.

#include <napi.h>

#include <chrono>
#include <thread>

#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"
#include "platform/events/events.hpp"
#include "platform/haptics/haptics.hpp"
#include "platform/textinput/input_sources.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/window.hpp"

namespace {

std::string Text(const Napi::Object& o, const char* key) {
  return o.Has(key) && o.Get(key).IsString() ? o.Get(key).As<Napi::String>().Utf8Value() : std::string();
}

std::optional<std::u16string> Units(const Napi::Object& o, const char* key) {
  if (!o.Has(key) || !o.Get(key).IsString()) return std::nullopt;
  return o.Get(key).As<Napi::String>().Utf16Value();
}

std::optional<bool> Flag(const Napi::Object& o, const char* key) {
  if (!o.Has(key) || !o.Get(key).IsBoolean()) return std::nullopt;
  return o.Get(key).As<Napi::Boolean>().Value();
}

int Int(const Napi::CallbackInfo& info, std::size_t i) { return info[i].As<Napi::Number>().Int32Value(); }

Napi::Value FocusField(const Napi::CallbackInfo& info) {
  auto spec = info[2].As<Napi::Object>();
  desktop::Field f;
  if (spec.Has("role")) f.role = Text(spec, "role");
  f.subrole = Text(spec, "subrole");
  f.title = Text(spec, "title");
  f.description = Text(spec, "description");
  f.placeholder = Text(spec, "placeholder");
  f.identifier = Text(spec, "identifier");
  f.value = Units(spec, "value");
  f.selectedText = Units(spec, "selectedText");
  if (spec.Has("selection") && spec.Get("selection").IsArray()) {
    auto range = spec.Get("selection").As<Napi::Array>();
    f.selection =
        ax::Range{range.Get(0u).As<Napi::Number>().Int64Value(), range.Get(1u).As<Napi::Number>().Int64Value()};
  }
  if (spec.Has("numberOfCharacters"))
    f.numberOfCharacters = spec.Get("numberOfCharacters").As<Napi::Number>().Int64Value();
  f.valueSettable = Flag(spec, "valueSettable").value_or(true);
  f.selectedTextSettable = Flag(spec, "selectedTextSettable").value_or(true);
  f.enabled = Flag(spec, "enabled");
  if (spec.Has("refuseWrites")) f.refuseWrites = spec.Get("refuseWrites").As<Napi::Number>().Int32Value();
  desktop::focusField(Int(info, 0), info[1].As<Napi::String>().Utf8Value(), std::move(f));
  return info.Env().Undefined();
}

Napi::Value Field(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto f = desktop::field(Int(info, 0), info[1].As<Napi::String>().Utf8Value());
  if (!f) return env.Null();
  auto o = Napi::Object::New(env);
  o.Set("value", f->value ? Napi::String::New(env, *f->value) : env.Null());
  o.Set("selectedText", f->selectedText ? Napi::String::New(env, *f->selectedText) : env.Null());
  return o;
}

Napi::Value PostedEvents(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto posted = desktop::postedEvents();
  auto list = Napi::Array::New(env, posted.size());
  for (uint32_t i = 0; i < posted.size(); ++i) {
    auto o = Napi::Object::New(env);
    o.Set("pid", posted[i].pid);
    o.Set("keyCode", posted[i].keyCode);
    o.Set("flags", static_cast<double>(posted[i].flags));
    o.Set("text", Napi::String::New(env, posted[i].text));
    o.Set("down", posted[i].down);
    list.Set(i, o);
  }
  return list;
}

Napi::Value SetInputSources(const Napi::CallbackInfo& info) {
  if (info[0].IsNull()) {
    desktop::setInputSources(std::nullopt);
    return info.Env().Undefined();
  }
  std::vector<textinput::InputSource> sources;
  auto list = info[0].As<Napi::Array>();
  for (uint32_t i = 0; i < list.Length(); ++i) {
    auto spec = list.Get(i).As<Napi::Object>();
    textinput::InputSource s;
    s.id = Text(spec, "id");
    if (spec.Has("category")) s.category = Text(spec, "category");
    s.enabled = Flag(spec, "enabled").value_or(true);
    s.selectCapable = Flag(spec, "selectCapable").value_or(true);
    auto languages = spec.Get("languages").As<Napi::Array>();
    for (uint32_t k = 0; k < languages.Length(); ++k) {
      auto l = languages.Get(k);
      s.languages.push_back(l.IsString() ? std::optional(l.As<Napi::String>().Utf8Value()) : std::nullopt);
    }
    sources.push_back(std::move(s));
  }
  desktop::setInputSources(std::move(sources));
  return info.Env().Undefined();
}

Napi::Value PerformedHaptics(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto performed = desktop::performedHaptics();
  auto list = Napi::Array::New(env, performed.size());
  for (uint32_t i = 0; i < performed.size(); ++i) list.Set(i, performed[i].pattern);
  return list;
}

// Items of the general pasteboard as [{type: Buffer}], and back.
Napi::Value PasteboardItems(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto items = ui::Pasteboard::general().pasteboardItems();
  auto list = Napi::Array::New(env, items.size());
  for (uint32_t i = 0; i < items.size(); ++i) {
    auto o = Napi::Object::New(env);
    for (const auto& type : items[i]->types()) {
      auto data = items[i]->string(type).value_or("");
      o.Set(type, Napi::Buffer<char>::Copy(env, data.data(), data.size()));
    }
    list.Set(i, o);
  }
  return list;
}

Napi::Value WritePasteboardItems(const Napi::CallbackInfo& info) {
  auto& board = ui::Pasteboard::general();
  board.clearContents();
  std::vector<std::shared_ptr<ui::PasteboardItem>> items;
  auto list = info[0].As<Napi::Array>();
  for (uint32_t i = 0; i < list.Length(); ++i) {
    auto spec = list.Get(i).As<Napi::Object>();
    auto item = std::make_shared<ui::PasteboardItem>();
    auto types = spec.GetPropertyNames();
    for (uint32_t k = 0; k < types.Length(); ++k) {
      std::string type = types.Get(k).As<Napi::String>().Utf8Value();
      auto value = spec.Get(type);
      if (value.IsBuffer()) {
        auto bytes = value.As<Napi::Buffer<char>>();
        item->setString(std::string(bytes.Data(), bytes.Length()), type);
      } else {
        item->setString(value.As<Napi::String>().Utf8Value(), type);
      }
    }
    items.push_back(item);
  }
  board.writeObjects(std::move(items));
  return Napi::Number::New(info.Env(), static_cast<double>(board.changeCount()));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // The driver plays the user on the fake desktop, whatever display this process could reach.
  if (!desktop::useFakeDesktop())
    throw Napi::Error::New(env, "the real desktop already serves this process; load the driver first");
  auto set = [&](const char* name, Napi::Function::Callback fn) {
    exports.Set(name, Napi::Function::New(env, fn, name));
  };
  set("reset", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::reset();
    desktop::clearPostedEvents();
    desktop::clearPerformedHaptics();
    desktop::failKeyCreation(std::nullopt);
    desktop::setModifierFlags(0);
    desktop::setSecureInput(false);
    desktop::refuseTaps(false);
    return info.Env().Undefined();
  });
  set("setTrusted", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::setTrusted(info[0].As<Napi::Boolean>());
    return info.Env().Undefined();
  });
  set("setFrontmost", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::setFrontmost(Int(info, 0));
    return info.Env().Undefined();
  });
  set("focusField", FocusField);
  set("moveFocus", [](const Napi::CallbackInfo& info) -> Napi::Value {
    return Napi::Boolean::New(info.Env(), desktop::moveFocus(Int(info, 0), info[1].As<Napi::String>().Utf8Value()));
  });
  set("clearFocus", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::clearFocus(Int(info, 0));
    return info.Env().Undefined();
  });
  set("setHang", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::setHang(Int(info, 0), info[1].As<Napi::Number>().DoubleValue());
    return info.Env().Undefined();
  });
  set("field", Field);
  set("answerCannotComplete", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::answerCannotComplete(Int(info, 0), Int(info, 1));
    return info.Env().Undefined();
  });
  set("manualAccessibilityRequests", [](const Napi::CallbackInfo& info) -> Napi::Value {
    auto times = desktop::manualAccessibilityRequests(Int(info, 0));
    auto list = Napi::Array::New(info.Env(), times.size());
    for (uint32_t i = 0; i < times.size(); ++i) list.Set(i, times[i]);
    return list;
  });
  set("postedEvents", PostedEvents);
  set("clearPostedEvents", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::clearPostedEvents();
    return info.Env().Undefined();
  });
  set("moveFocusAfterEvent", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::moveFocusAfterEvent(Int(info, 0), Int(info, 1));
    return info.Env().Undefined();
  });
  set("failKeyCreation", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::failKeyCreation(info[0].IsNumber() ? std::optional<std::uint16_t>(Int(info, 0)) : std::nullopt);
    return info.Env().Undefined();
  });
  set("setModifierFlags", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::setModifierFlags(static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value()));
    return info.Env().Undefined();
  });
  set("setSecureInput", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::setSecureInput(info[0].As<Napi::Boolean>());
    return info.Env().Undefined();
  });
  set("setInputSources", SetInputSources);
  set("refuseTaps", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::refuseTaps(info[0].As<Napi::Boolean>());
    return info.Env().Undefined();
  });
  set("feedTaps", [](const Napi::CallbackInfo& info) -> Napi::Value {
    desktop::feedTaps({static_cast<std::uint32_t>(info[0].As<Napi::Number>().Int64Value()),
                       info[1].As<Napi::Number>().Int64Value(),
                       static_cast<std::uint64_t>(info[2].As<Napi::Number>().Int64Value())});
    return info.Env().Undefined();
  });
  set("runningTaps", [](const Napi::CallbackInfo& info) -> Napi::Value {
    return Napi::Number::New(info.Env(), static_cast<double>(desktop::runningTaps()));
  });
  set("activationObservers", [](const Napi::CallbackInfo& info) -> Napi::Value {
    return Napi::Number::New(info.Env(), static_cast<double>(desktop::activationObservers()));
  });
  set("performedHaptics", PerformedHaptics);
  set("setAppActive", [](const Napi::CallbackInfo& info) -> Napi::Value {
    ui::Application::shared().setActive(info[0].As<Napi::Boolean>());
    return info.Env().Undefined();
  });
  // Holds the JavaScript thread (the main thread) for a while.
  set("busy", [](const Napi::CallbackInfo& info) -> Napi::Value {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(info[0].As<Napi::Number>().DoubleValue()));
    return info.Env().Undefined();
  });
  set("pasteboardItems", PasteboardItems);
  set("writePasteboardItems", WritePasteboardItems);
  set("refusePasteboardWrite", [](const Napi::CallbackInfo& info) -> Napi::Value {
    ui::Pasteboard::general().refuseNextWrite();
    return info.Env().Undefined();
  });
  return exports;
}

}  // namespace

NODE_API_MODULE(desktop_test_driver, Init)
