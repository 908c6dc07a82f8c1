// fillsheet.node: the entry the host's main process loads. Nine exports,
// three each for the dropdown, the prompts and the pairing panel, each
// checked for the main thread first, then every argument before any panel
// changes, with TypeError, RangeError or Error and no `code`. Events reach the host through each panel's sink, never
// inside a call.

#include <napi.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "addons/fillsheet/mac/addon.hpp"
#include "addons/fillsheet/mac/dropdown.hpp"
#include "addons/fillsheet/mac/pairing.hpp"
#include "addons/fillsheet/mac/prompt.hpp"
#include "addons/fillsheet/mac/shared_node.hpp"
#include "common/napi/binding.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/ui/text_ready.hpp"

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

// The array and its length, read once: an element's getter may grow the
// array while it is parsed, and a length read again would let it past the
// bound.
std::pair<Napi::Array, std::uint32_t> RequireArray(const Napi::Value& value, const std::string& ctx,
                                                   std::size_t maximum) {
  if (!value.IsArray()) ThrowType(value.Env(), ctx + " must be an array");
  auto array = value.As<Napi::Array>();
  std::uint32_t length = array.Length();
  if (length > maximum) ThrowRange(value.Env(), ctx + " has too many entries");
  return {array, length};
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

// An array of at most `maximum` objects, each parsed with its context
// ("rows[2]") by `parse`.
template <typename T, typename Parse>
std::vector<T> ParseList(const Napi::Value& value, const std::string& name, std::size_t maximum, Parse parse) {
  auto [array, length] = RequireArray(value, name, maximum);
  std::vector<T> list;
  list.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    std::string ctx = name + "[" + std::to_string(i) + "]";
    list.push_back(parse(RequireObject(array.Get(i), ctx), ctx));
  }
  return list;
}

std::vector<DropdownRow> ParseRows(const Napi::Value& value) {
  return ParseList<DropdownRow>(value, "rows", kMaxRows, [](const Napi::Object& element, const std::string& ctx) {
    DropdownRow row;
    row.id = RequireString(element, "id", ctx, ExactString);
    row.title = RequireString(element, "title", ctx, DisplayStringOf);
    row.subtitle = OptionalDisplayString(element, "subtitle", ctx);
    Napi::Value icon = element.Get("icon");
    if (!IsAbsent(icon)) {
      if (!icon.IsString()) ThrowType(element.Env(), ctx + ".icon must be a string");
      std::string name = icon.As<Napi::String>().Utf8Value();
      bool known = false;
      for (int k = 1; k < static_cast<int>(std::size(kIconNames)); ++k)
        if (name == kIconNames[k]) {
          row.icon = static_cast<Icon>(k);
          known = true;
        }
      if (!known) ThrowType(element.Env(), ctx + ".icon is not a known icon");
    }
    row.separatorAbove = OptionalBool(element, "separatorAbove", ctx);
    row.dismissible = OptionalBool(element, "dismissible", ctx);
    return row;
  });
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
  ui::prepareTextLayout();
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

// Prompts

constexpr const char* kFieldKindNames[] = {"text", "secure", "readonly", "checkbox"};
constexpr const char* kButtonRoleNames[] = {"default", "cancel", "normal", "destructive"};
constexpr const char* kPairingKindNames[] = {"enter-code", "verifying", "choose-replace", "unavailable"};

// The index of `value` among `names`, compared exactly; -1 when absent.
template <std::size_t N>
int IndexOfName(const Napi::Value& value, const char* const (&names)[N]) {
  std::string text = value.As<Napi::String>().Utf8Value();
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<int>(i);
  return -1;
}

template <std::size_t N>
int RequireName(const Napi::Object& object, const char* key, const std::string& ctx, const char* const (&names)[N],
                const char* unknown) {
  Napi::Value value = object.Get(key);
  if (!value.IsString()) ThrowType(object.Env(), ctx + "." + key + " must be a string");
  int index = IndexOfName(value, names);
  if (index < 0) ThrowType(object.Env(), ctx + "." + key + unknown);
  return index;
}

std::vector<PromptField> ParseFields(const Napi::Value& value) {
  return ParseList<PromptField>(
      value, "fields", kMaxPromptFields, [](const Napi::Object& entry, const std::string& ctx) {
        PromptField field;
        field.id = RequireString(entry, "id", ctx, ExactString);
        field.label = RequireString(entry, "label", ctx, DisplayStringOf);
        field.value = RequireString(entry, "value", ctx, ExactString);
        field.kind =
            static_cast<PromptFieldKind>(RequireName(entry, "kind", ctx, kFieldKindNames, " is not a known kind"));
        if (field.kind == PromptFieldKind::checkbox && field.value != u"true" && field.value != u"false")
          ThrowType(entry.Env(), ctx + ".value must be 'true' or 'false' for a checkbox");
        return field;
      });
}

std::vector<PromptButton> ParseButtons(const Napi::Value& value) {
  return ParseList<PromptButton>(
      value, "buttons", kMaxPromptButtons, [](const Napi::Object& entry, const std::string& ctx) {
        PromptButton button;
        button.id = RequireString(entry, "id", ctx, ExactString);
        button.title = RequireString(entry, "title", ctx, DisplayStringOf);
        button.role =
            static_cast<PromptButtonRole>(RequireName(entry, "role", ctx, kButtonRoleNames, " is not a known role"));
        return button;
      });
}

int32_t ParsePromptId(const Napi::Value& value) {
  if (!value.IsNumber()) ThrowType(value.Env(), "id must be a number");
  return value.As<Napi::Number>().Int32Value();
}

Napi::Value ShowPromptJS(const Napi::CallbackInfo& info) {
  Napi::Object options = RequireObject(info[0], "options");
  auto window = RequireWindow(options.Get("windowHandle"));
  PromptOptions parsed;
  parsed.title = RequireString(options, "title", "options", DisplayStringOf);
  Napi::Value fields = options.Get("fields");
  if (!IsAbsent(fields)) parsed.fields = ParseFields(fields);
  parsed.buttons = ParseButtons(options.Get("buttons"));
  Napi::Function onEvent = RequireFunction(info[1], "onEvent");
  ui::prepareTextLayout();
  auto sink = MakeNodeEventSink(info.Env(), onEvent);
  return Napi::Number::New(info.Env(), ShowPrompt(window, std::move(parsed), std::move(sink)));
}

Napi::Value UpdatePromptJS(const Napi::CallbackInfo& info) {
  int32_t id = ParsePromptId(info[0]);
  Napi::Object update = RequireObject(info[1], "update");
  PromptUpdate parsed;
  parsed.title = OptionalDisplayString(update, "title", "update");
  Napi::Value error = update.Get("error");
  if (!error.IsUndefined()) {
    if (error.IsNull())
      parsed.hasError = true;
    else if (error.IsString())
      parsed.hasError = true, parsed.error = DisplayStringOf(error);
    else
      ThrowType(info.Env(), "update.error must be a string or null");
  }
  Napi::Value busy = update.Get("busy");
  if (!IsAbsent(busy)) {
    if (!busy.IsBoolean()) ThrowType(info.Env(), "update.busy must be a boolean");
    parsed.busy = busy.As<Napi::Boolean>().Value();
  }
  Napi::Value fields = update.Get("fields");
  if (!IsAbsent(fields)) parsed.fields = ParseFields(fields);
  Napi::Value buttons = update.Get("buttons");
  if (!IsAbsent(buttons)) parsed.buttons = ParseButtons(buttons);
  UpdatePrompt(id, std::move(parsed));
  return info.Env().Undefined();
}

Napi::Value HidePromptJS(const Napi::CallbackInfo& info) {
  HidePrompt(ParsePromptId(info[0]));
  return info.Env().Undefined();
}

// Pairing

PairingState ParsePairingState(const Napi::Value& value) {
  Napi::Object object = RequireObject(value, "state");
  PairingState state;
  state.kind =
      static_cast<PairingStateKind>(RequireName(object, "kind", "state", kPairingKindNames, " is not a known kind"));
  switch (state.kind) {
    case PairingStateKind::enterCode: state.error = OptionalDisplayString(object, "error", "state"); break;
    case PairingStateKind::verifying: break;
    case PairingStateKind::chooseReplace: state.label = RequireString(object, "label", "state", DisplayStringOf); break;
    case PairingStateKind::unavailable:
      state.message = RequireString(object, "message", "state", DisplayStringOf);
      break;
  }
  return state;
}

Napi::Value ShowPairingJS(const Napi::CallbackInfo& info) {
  Napi::Object options = RequireObject(info[0], "options");
  auto window = RequireWindow(options.Get("windowHandle"));
  PairingOptions parsed;
  parsed.title = RequireString(options, "title", "options", DisplayStringOf);
  parsed.state = ParsePairingState(options.Get("state"));
  Napi::Function onEvent = RequireFunction(info[1], "onEvent");
  ui::prepareTextLayout();
  auto sink = MakeNodeEventSink(info.Env(), onEvent);
  ShowPairing(window, std::move(parsed), std::move(sink));
  return info.Env().Undefined();
}

Napi::Value UpdatePairingJS(const Napi::CallbackInfo& info) {
  Napi::Object update = RequireObject(info[0], "update");
  UpdatePairing(ParsePairingState(update.Get("state")));
  return info.Env().Undefined();
}

Napi::Value HidePairingJS(const Napi::CallbackInfo& info) {
  HidePairing();
  return info.Env().Undefined();
}

// The environments whose end closes the panels. The host may load the addon
// more than once into one environment (a second `process.dlopen`, a
// `require` after its cache entry was deleted), and node keeps one clean-up
// hook per function and argument, ending the process on a repeat: each
// environment's hook is added once, carrying that environment. Never
// destroyed: a hook may run as the process exits.
struct Hooked {
  std::mutex mutex;
  std::set<napi_env> environments;
};
Hooked& hooked() {
  static auto* set = new Hooked();
  return *set;
}

// The environment is going away: close every panel without events.
void CloseEverything(void* env) {
  {
    auto& h = hooked();
    std::lock_guard lock(h.mutex);
    h.environments.erase(static_cast<napi_env>(env));
  }
  HideDropdown();
  HideAllPrompts();
  HidePairing();
}

void CloseEverythingWhenEnding(napi_env env) {
  auto& h = hooked();
  std::lock_guard lock(h.mutex);
  if (!h.environments.insert(env).second) return;
  // On failure there is no hook, and the load goes on.
  if (napi_add_env_cleanup_hook(env, CloseEverything, env) != napi_ok) h.environments.erase(env);
}

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // Only the process's initial thread owns panels; a Worker's environment
  // gets the exports (which refuse it) but neither the hook nor the queue.
  if (dispatch::isInitialThread()) {
    CloseEverythingWhenEnding(env);
    dispatch::attachMainQueue(env);
    // Text made ready now, while the host starts; refused (a process
    // limit), the first panel tries again and reports it.
    try {
      ui::prepareTextLayout();
    } catch (const std::system_error&) {}
  }
  using Entry = std::pair<const char*, Napi::Value (*)(const Napi::CallbackInfo&)>;
  const Entry entries[] = {
      {"showDropdown", OnMainThread<ShowDropdownJS>}, {"updateDropdown", OnMainThread<UpdateDropdownJS>},
      {"hideDropdown", OnMainThread<HideDropdownJS>}, {"showPrompt", OnMainThread<ShowPromptJS>},
      {"updatePrompt", OnMainThread<UpdatePromptJS>}, {"hidePrompt", OnMainThread<HidePromptJS>},
      {"showPairing", OnMainThread<ShowPairingJS>},   {"updatePairing", OnMainThread<UpdatePairingJS>},
      {"hidePairing", OnMainThread<HidePairingJS>},
  };
  for (const auto& [name, body] : entries)
    napi_support::define_data(exports, {{name, napi_support::export_function(env, body, "")}});
  return exports;
}

}  // namespace fillsheet

NAPI_SUPPORT_MODULE_V8(fillsheet::Init)
