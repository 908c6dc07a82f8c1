// fillsheet.node: the entry the host's main process loads. Nine exports,
// each checked for the main thread first, then every argument before any
// panel changes, with TypeError, RangeError or Error and no `code`; the
// dropdown's three are here, the prompt's and the pairing panel's are to
// come. Events reach the host through each panel's sink, never inside a call.

#include <napi.h>

#include <cmath>
#include <cstring>
#include <string>

#include "addons/fillsheet/mac/addon.hpp"
#include "addons/fillsheet/mac/dropdown.hpp"
#include "addons/fillsheet/mac/shared_node.hpp"
#include "platform/dispatch/node_driver.hpp"

namespace fillsheet {
namespace {

constexpr const char* kWrongThread = "fillsheet must be called from the main thread";

// Thrown as JavaScript exceptions without a `code`.
[[noreturn]] void ThrowType(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }
[[noreturn]] void ThrowRange(Napi::Env env, const std::string& message) { throw Napi::RangeError::New(env, message); }
[[noreturn]] void ThrowPlain(Napi::Env env, const std::string& message) { throw Napi::Error::New(env, message); }

bool IsAbsent(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

std::u16string ExactString(const Napi::Value& value) { return value.As<Napi::String>().Utf16Value(); }
std::u16string DisplayStringOf(const Napi::Value& value) { return DisplayString(ExactString(value)); }

using Converter = std::u16string (*)(const Napi::Value&);

std::u16string RequireString(const Napi::Object& object, const char* key, const std::string& ctx, Converter convert) {
  Napi::Value value = object.Get(key);
  if (!value.IsString()) ThrowType(object.Env(), ctx + "." + key + " must be a string");
  return convert(value);
}

std::optional<std::u16string> OptionalDisplayString(const Napi::Object& object, const char* key,
                                                    const std::string& ctx) {
  Napi::Value value = object.Get(key);
  if (IsAbsent(value)) return std::nullopt;
  if (!value.IsString()) ThrowType(object.Env(), ctx + "." + key + " must be a string");
  return DisplayStringOf(value);
}

bool OptionalBool(const Napi::Object& object, const char* key, const std::string& ctx) {
  Napi::Value value = object.Get(key);
  if (IsAbsent(value)) return false;
  if (!value.IsBoolean()) ThrowType(object.Env(), ctx + "." + key + " must be a boolean");
  return value.As<Napi::Boolean>().Value();
}

double RequireFinite(const Napi::Object& object, const char* key, const std::string& ctx) {
  Napi::Value value = object.Get(key);
  if (!value.IsNumber()) ThrowType(object.Env(), ctx + "." + key + " must be a number");
  double d = value.As<Napi::Number>().DoubleValue();
  if (!std::isfinite(d)) ThrowRange(object.Env(), ctx + "." + key + " must be finite");
  return d;
}

Napi::Array RequireArray(const Napi::Value& value, const std::string& ctx, std::size_t maximum) {
  if (!value.IsArray()) ThrowType(value.Env(), ctx + " must be an array");
  auto array = value.As<Napi::Array>();
  if (array.Length() > maximum) ThrowRange(value.Env(), ctx + " has too many entries");
  return array;
}

Napi::Function RequireFunction(const Napi::Value& value, const std::string& ctx) {
  if (!value.IsFunction()) ThrowType(value.Env(), ctx + " must be a function");
  return value.As<Napi::Function>();
}

Napi::Object RequireObject(const Napi::Value& value, const std::string& ctx) {
  if (!value.IsObject()) ThrowType(value.Env(), ctx + " must be an object");
  return value.As<Napi::Object>();
}

ui::Rect ParseRect(const Napi::Value& value, const std::string& ctx) {
  Napi::Object object = RequireObject(value, ctx);
  double x = RequireFinite(object, "x", ctx);
  double y = RequireFinite(object, "y", ctx);
  double width = RequireFinite(object, "width", ctx);
  double height = RequireFinite(object, "height", ctx);
  if (width < 0 || height < 0) ThrowRange(value.Env(), ctx + " must not have a negative size");
  return {x, y, width, height};
}

// The names of the `icon` key, by ordinal (none first).
constexpr const char* kIconNames[] = {nullptr,    "key",        "passkey",  "security-key",  "new-password", "person",
                                      "location", "creditcard", "settings", "passwords-app", "this-app"};

std::vector<DropdownRow> ParseRows(const Napi::Value& value) {
  Napi::Array array = RequireArray(value, "rows", kMaxRows);
  std::vector<DropdownRow> rows;
  rows.reserve(array.Length());
  for (uint32_t i = 0; i < array.Length(); ++i) {
    std::string ctx = "rows[" + std::to_string(i) + "]";
    Napi::Object element = RequireObject(array.Get(i), ctx);
    DropdownRow row;
    row.id = RequireString(element, "id", ctx, ExactString);
    row.title = RequireString(element, "title", ctx, DisplayStringOf);
    row.subtitle = OptionalDisplayString(element, "subtitle", ctx);
    Napi::Value icon = element.Get("icon");
    if (!IsAbsent(icon)) {
      if (!icon.IsString()) ThrowType(value.Env(), ctx + ".icon must be a string");
      std::string name = icon.As<Napi::String>().Utf8Value();
      bool known = false;
      for (int k = 1; k < static_cast<int>(std::size(kIconNames)); ++k)
        if (name == kIconNames[k]) {
          row.icon = static_cast<Icon>(k);
          known = true;
        }
      if (!known) ThrowType(value.Env(), ctx + ".icon is not a known icon");
    }
    row.separatorAbove = OptionalBool(element, "separatorAbove", ctx);
    row.dismissible = OptionalBool(element, "dismissible", ctx);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<ui::Window> RequireWindow(const Napi::Value& value) {
  if (!value.IsBuffer()) ThrowType(value.Env(), "windowHandle must be a Buffer");
  auto buffer = value.As<Napi::Buffer<uint8_t>>();
  if (buffer.Length() != sizeof(void*)) ThrowType(value.Env(), "windowHandle must be a pointer-sized Buffer");
  const void* p = nullptr;
  std::memcpy(&p, buffer.Data(), sizeof p);
  auto window = ui::Application::shared().windowForViewAddress(p);
  if (!window) ThrowPlain(value.Env(), "windowHandle isn't a live window of this app");
  return window;
}

// The selectedId of an update: undefined leaves it, null clears it.
std::optional<std::u16string> SelectedId(const Napi::Value& value) {
  if (IsAbsent(value)) return std::nullopt;
  if (!value.IsString()) ThrowType(value.Env(), "selectedId must be a string or null");
  return ExactString(value);
}

// Every export: the main thread or a plain Error, before any argument is read.
template <Napi::Value (*Body)(const Napi::CallbackInfo&)>
Napi::Value OnMainThread(const Napi::CallbackInfo& info) {
  if (!dispatch::isInitialThread()) ThrowPlain(info.Env(), kWrongThread);
  return Body(info);
}

Napi::Value ShowDropdownJS(const Napi::CallbackInfo& info) {
  Napi::Object options = RequireObject(info[0], "options");
  auto window = RequireWindow(options.Get("windowHandle"));
  DropdownOptions parsed;
  parsed.anchor = ParseRect(options.Get("anchor"), "anchor");
  parsed.rows = ParseRows(options.Get("rows"));
  parsed.selectedId = SelectedId(options.Get("selectedId"));
  Napi::Value origin = options.Get("frameOrigin");
  if (!IsAbsent(origin)) {
    if (!origin.IsString()) ThrowType(info.Env(), "frameOrigin must be a string");
    std::u16string text = ExactString(origin);
    if (text.size() > kMaxDisplayUnits) ThrowRange(info.Env(), "frameOrigin is too long");
    parsed.frameOrigin = std::move(text);
  }
  Napi::Function onEvent = RequireFunction(info[1], "onEvent");
  auto sink = MakeNodeEventSink(info.Env(), onEvent);
  ShowDropdown(window, std::move(parsed), std::move(sink));
  return info.Env().Undefined();
}

Napi::Value UpdateDropdownJS(const Napi::CallbackInfo& info) {
  Napi::Object update = RequireObject(info[0], "update");
  DropdownUpdate parsed;
  Napi::Value rows = update.Get("rows");
  if (!IsAbsent(rows)) {
    parsed.rows = ParseRows(rows);
    parsed.hasRows = true;
  }
  Napi::Value selected = update.Get("selectedId");
  if (!selected.IsUndefined()) {
    parsed.selectedId = SelectedId(selected);
    parsed.hasSelectedId = true;
  }
  Napi::Value anchor = update.Get("anchor");
  if (!IsAbsent(anchor)) {
    parsed.anchor = ParseRect(anchor, "anchor");
    parsed.hasAnchor = true;
  }
  UpdateDropdown(std::move(parsed));
  return info.Env().Undefined();
}

Napi::Value HideDropdownJS(const Napi::CallbackInfo& info) {
  HideDropdown();
  return info.Env().Undefined();
}

// The prompt and pairing panels are not built yet: their exports refuse
// rather than pretend to have shown something.
Napi::Value NotYet(const Napi::CallbackInfo& info) {
  ThrowPlain(info.Env(), "fillsheet: this panel is not available yet");
}

// The environment is going away: close every panel without events.
void CloseEverything(void*) { HideDropdown(); }

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // Only the process's initial thread owns panels; a Worker's environment
  // gets the exports (which refuse it) but neither the hook nor the queue.
  if (dispatch::isInitialThread()) {
    napi_add_env_cleanup_hook(env, CloseEverything, nullptr);  // on failure, no hook
    dispatch::attachMainQueue(env);
  }
  using Entry = std::pair<const char*, Napi::Value (*)(const Napi::CallbackInfo&)>;
  const Entry entries[] = {
      {"showDropdown", OnMainThread<ShowDropdownJS>}, {"updateDropdown", OnMainThread<UpdateDropdownJS>},
      {"hideDropdown", OnMainThread<HideDropdownJS>}, {"showPrompt", OnMainThread<NotYet>},
      {"updatePrompt", OnMainThread<NotYet>},         {"hidePrompt", OnMainThread<NotYet>},
      {"showPairing", OnMainThread<NotYet>},          {"updatePairing", OnMainThread<NotYet>},
      {"hidePairing", OnMainThread<NotYet>},
  };
  for (const auto& [name, body] : entries) exports.Set(name, Napi::Function::New(env, body, ""));
  return exports;
}

}  // namespace fillsheet

extern "C" {
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, fillsheet::Init);
}
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }
}
