// ui_test_driver.node: a test-only addon, never installed. It plays the
// window server and the user for node tests of the UI addons: host windows
// (created, moved, resized, closed; a content view's address as the 8-byte
// handle the host would pass), screens, the pointer, presses, scrolling,
// keys, the clock, glass and the appearance; and it reads back the panels
// as JSON (frames, texts, highlights, accessibility, the announcement
// journal) or renders them to PNG. It shares the one application object of
// platform/ui with the addon under test. For the credential addons it also
// sets the system's version and reads the journal of what the authorization
// controller received; the sheet is pressed like any panel. It installs an
// application delegate, posts the system's user activities to it, and
// registers what a credential transfer token redeems.

#include <napi.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/authservices/authorization.hpp"
#include "platform/authservices/credential_import.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/field_editor.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/testing/driver_commands.hpp"
#include "platform/ui/tree_dump.hpp"
#include "platform/ui/visual_effect.hpp"
#include "platform/ui/window.hpp"

namespace {

struct State {
  std::map<int, std::shared_ptr<ui::Window>> windows;
  int continueCalls = 0;  // the installed delegate's own user-activity methods
  int willContinueCalls = 0;
  int nextId = 1;
  std::shared_ptr<dispatch::ManualClock> clock;
};

State& state() {
  static auto* s = new State();
  return *s;
}

ui::Rect RectOf(const Napi::Value& value) {
  auto a = value.As<Napi::Array>();
  auto n = [&](uint32_t i) { return a.Get(i).As<Napi::Number>().DoubleValue(); };
  return {n(0), n(1), n(2), n(3)};
}

double Num(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::Number>().DoubleValue(); }

std::shared_ptr<ui::Window> WindowArg(const Napi::CallbackInfo& info) {
  auto it = state().windows.find(info[0].As<Napi::Number>().Int32Value());
  if (it == state().windows.end()) throw Napi::Error::New(info.Env(), "no such window");
  return it->second;
}

Napi::Buffer<uint8_t> Handle(Napi::Env env, const void* p) {
  auto buffer = Napi::Buffer<uint8_t>::New(env, sizeof p);
  std::memcpy(buffer.Data(), &p, sizeof p);
  return buffer;
}

// reset(): a fresh application, the default screen, no glass, a manual
// clock, the newest system, an empty authorization journal (kept from now
// on).
Napi::Value Reset(const Napi::CallbackInfo& info) {
  auto& s = state();
  s.windows.clear();
  ui::test_driver::pointer().forget();
  ui::Application::shared().resetForTesting();
  ui::unregisterGlassEffectView();
  foundation::setOperatingSystemVersion({26, 0, 0});
  authservices::keepControllerJournal();
  authservices::clearControllerJournal();
  s.clock = std::make_shared<dispatch::ManualClock>(1000.0);
  dispatch::MainQueue::main().setClock(s.clock);
  return info.Env().Undefined();
}

// advanceClock(seconds): timers that fall due run in the loop's next turn.
Napi::Value AdvanceClock(const Napi::CallbackInfo& info) {
  if (state().clock) state().clock->advance(Num(info, 0));
  dispatch::MainQueue::main().post([] {});  // wakes the loop, whose timer still waits in real time
  return info.Env().Undefined();
}

// setSystemVersion(major, minor, patch): what every version gate answers.
Napi::Value SetSystemVersion(const Napi::CallbackInfo& info) {
  foundation::setOperatingSystemVersion({static_cast<std::int64_t>(Num(info, 0)),
                                         static_cast<std::int64_t>(Num(info, 1)),
                                         static_cast<std::int64_t>(Num(info, 2))});
  return info.Env().Undefined();
}

// authorizationJournal() -> JSON text: an array with one entry per request
// the authorization controller performed (its requests, the request context
// it used, whether the sheet had a window).
Napi::Value AuthorizationJournal(const Napi::CallbackInfo& info) {
  std::string text = "[";
  for (const auto& entry : authservices::controllerJournal()) text += (text.size() > 1 ? "," : "") + entry;
  return Napi::String::New(info.Env(), text + "]");
}

// setScreens([{frame: [x, y, w, h], visibleFrame: [...], scale}])
Napi::Value SetScreens(const Napi::CallbackInfo& info) {
  auto stringify = info.Env().Global().Get("JSON").As<Napi::Object>().Get("stringify").As<Napi::Function>();
  auto list = nlohmann::json::parse(stringify.Call({info[0]}).As<Napi::String>().Utf8Value());
  ui::Screen::setScreens(ui::test_driver::screensFromJson(list));
  return info.Env().Undefined();
}

// createWindow([x, y, w, h]) -> {id, handle, innerHandle}: a browser window,
// key and main, with one view inside its content view.
Napi::Value CreateWindow(const Napi::CallbackInfo& info) {
  auto window = ui::Window::make(RectOf(info[0]), ui::Window::titled | ui::Window::closable | ui::Window::resizable);
  auto inner = std::make_shared<ui::View>(ui::Rect{0, 0, 10, 10});
  window->contentView()->addSubview(inner);
  window->makeKeyAndOrderFront();
  int id = state().nextId++;
  state().windows[id] = window;
  auto result = Napi::Object::New(info.Env());
  result.Set("id", id);
  result.Set("handle", Handle(info.Env(), window->contentView().get()));
  result.Set("innerHandle", Handle(info.Env(), inner.get()));
  return result;
}

Napi::Value MoveWindow(const Napi::CallbackInfo& info) {
  WindowArg(info)->setFrameOrigin({Num(info, 1), Num(info, 2)});
  return info.Env().Undefined();
}

// resizeWindow(id, width, height): the top-left corner stays, as when the
// user drags the bottom-right corner.
Napi::Value ResizeWindow(const Napi::CallbackInfo& info) {
  auto w = WindowArg(info);
  ui::Rect f = w->frame();
  double width = Num(info, 1), height = Num(info, 2);
  w->setFrame({f.origin.x, f.maxY() - height, width, height});
  return info.Env().Undefined();
}

// closeWindow(id): closed and forgotten; its handle is stale from now on.
Napi::Value CloseWindow(const Napi::CallbackInfo& info) {
  auto w = WindowArg(info);
  w->close();
  state().windows.erase(info[0].As<Napi::Number>().Int32Value());
  return info.Env().Undefined();
}

Napi::Value SetActive(const Napi::CallbackInfo& info) {
  ui::Application::shared().setActive(info[0].As<Napi::Boolean>().Value());
  return info.Env().Undefined();
}

Napi::Value SetGlass(const Napi::CallbackInfo& info) {
  if (info[0].As<Napi::Boolean>().Value())
    ui::registerGlassEffectView();
  else
    ui::unregisterGlassEffectView();
  return info.Env().Undefined();
}

Napi::Value SetAppearance(const Napi::CallbackInfo& info) {
  bool dark = info[0].As<Napi::String>().Utf8Value() == "dark";
  ui::Application::shared().setAppearance(dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
  return info.Env().Undefined();
}

// movePointer(x, y): screen coordinates. The window under the pointer hears
// the move; so does the one it left, so its tracking areas see the exit.
Napi::Value MovePointer(const Napi::CallbackInfo& info) {
  ui::test_driver::pointer().move({Num(info, 0), Num(info, 1)});
  return info.Env().Undefined();
}

Napi::Value Press(const Napi::CallbackInfo& info) {
  ui::test_driver::pointer().press({Num(info, 0), Num(info, 1)});
  return info.Env().Undefined();
}

Napi::Value Release(const Napi::CallbackInfo& info) {
  ui::test_driver::pointer().release({Num(info, 0), Num(info, 1)});
  return info.Env().Undefined();
}

// scroll(x, y, dy): a wheel turn at a screen point (positive dy scrolls up).
Napi::Value Scroll(const Napi::CallbackInfo& info) {
  ui::test_driver::ScrollInput input;
  input.dy = Num(info, 2);
  ui::test_driver::pointer().scroll({Num(info, 0), Num(info, 1)}, input);
  return info.Env().Undefined();
}

// key(code): a key press to the key window.
Napi::Value Key(const Napi::CallbackInfo& info) {
  if (auto w = ui::Application::shared().keyWindow())
    w->sendEvent(ui::Event::key(ui::EventType::keyDown, static_cast<uint16_t>(Num(info, 0)), {}, w));
  return info.Env().Undefined();
}

// typeText(text): one key press per character to the key window.
Napi::Value TypeText(const Napi::CallbackInfo& info) {
  std::string text = info[0].As<Napi::String>();
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    if (auto w = ui::Application::shared().keyWindow())
      w->sendEvent(ui::Event::key(ui::EventType::keyDown, ui::keys::a, text.substr(i, n), w));
    i += n;
  }
  return info.Env().Undefined();
}

// paste(text): the general pasteboard holds the text, then Command-V goes to
// the key window.
Napi::Value Paste(const Napi::CallbackInfo& info) {
  auto& board = ui::Pasteboard::general();
  board.clearContents();
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(info[0].As<Napi::String>(), ui::pasteboardType::string);
  board.writeObjects({item});
  constexpr uint16_t kV = 9;
  if (auto w = ui::Application::shared().keyWindow())
    w->sendEvent(ui::Event::key(ui::EventType::keyDown, kV, "v", w, ui::modifierCommand));
  return info.Env().Undefined();
}

// resignKey(): the keyboard leaves the application; no window is key.
Napi::Value ResignKey(const Napi::CallbackInfo& info) {
  ui::Application::shared().setKeyWindow(nullptr);
  return info.Env().Undefined();
}

std::vector<std::shared_ptr<ui::Window>> Panels() {
  std::vector<std::shared_ptr<ui::Window>> out;
  for (auto& w : ui::Application::shared().windows())
    if (w->isPanel()) out.push_back(w);
  return out;
}

int IdOf(const std::shared_ptr<ui::Window>& w) {
  for (auto& [id, window] : state().windows)
    if (window == w) return id;
  return 0;
}

// panels() -> JSON text: {panels: [window dumps with parent ids], keyWindow
// (an id, -1 for a panel, 0 for none), active (the application),
// announcements: [{name, label, announcement, priority}]}.
Napi::Value DumpPanels(const Napi::CallbackInfo& info) {
  auto& app = ui::Application::shared();
  nlohmann::json panels = nlohmann::json::array();
  for (auto& w : Panels()) {
    auto dump = ui::dumpWindow(*w);
    dump["parent"] = IdOf(w->parentWindow());
    dump["shadowInvalidations"] = w->shadowInvalidations();
    // Who holds the panel's keyboard: a field being edited (by its
    // accessibility label, with the editor's selection), another view, or
    // the panel itself (null).
    auto responder = w->firstResponder();
    nlohmann::json focus = nullptr;
    if (auto editor = std::dynamic_pointer_cast<ui::FieldEditor>(responder)) {
      auto field = editor->superview();
      focus = {{"label", field ? field->accessibilityLabel() : ""},
               {"selection", {editor->selectedRange().location, editor->selectedRange().length}}};
    } else if (auto view = std::dynamic_pointer_cast<ui::View>(responder)) {
      focus = {{"label", view->accessibilityLabel()}, {"class", view->className()}};
    }
    dump["focus"] = focus;
    panels.push_back(dump);
  }
  nlohmann::json journal = nlohmann::json::array();
  for (auto& n : app.accessibilityNotifications()) {
    nlohmann::json entry{{"name", n.name}};
    if (auto e = n.element.lock()) entry["label"] = e->accessibilityLabel();
    if (!n.announcement.empty()) entry["announcement"] = n.announcement, entry["priority"] = n.priority;
    journal.push_back(entry);
  }
  nlohmann::json out{{"panels", panels}, {"announcements", journal}};
  auto key = app.keyWindow();
  out["keyWindow"] = key ? (key->isPanel() ? -1 : IdOf(key)) : 0;
  out["active"] = app.isActive();
  return Napi::String::New(info.Env(), out.dump());
}

Napi::Value ClearAnnouncements(const Napi::CallbackInfo& info) {
  ui::Application::shared().clearAccessibilityNotifications();
  return info.Env().Undefined();
}

// renderPanel(index, path, scale): a PNG of the panel; false when it failed.
Napi::Value RenderPanel(const Napi::CallbackInfo& info) {
  auto panels = Panels();
  size_t index = info[0].As<Napi::Number>().Uint32Value();
  if (index >= panels.size()) throw Napi::Error::New(info.Env(), "no such panel");
  ui::RenderOptions options;
  options.scale = Num(info, 2);
  options.background = ui::Rgba{1, 1, 1, 1};
  return Napi::Boolean::New(info.Env(), ui::renderWindowToPng(*panels[index], info[1].As<Napi::String>(), options));
}

ui::View* FindLabelled(ui::View& view, const std::string& label) {
  if (view.accessibilityLabel() == label) return &view;
  for (auto& s : view.subviews())
    if (auto* found = FindLabelled(*s, label)) return found;
  return nullptr;
}

ui::View* FindClickable(ui::View& view, const std::string& name) {
  if (view.isHidden()) return nullptr;
  if (auto* b = dynamic_cast<ui::Button*>(&view); b && (b->identifier() == name || b->title() == name)) return &view;
  if (view.accessibilityLabel() == name) return &view;
  for (auto& s : view.subviews())
    if (auto* found = FindClickable(*s, name)) return found;
  return nullptr;
}

// click(name): a press and release in the middle of the shown panel view
// whose identifier, title or accessibility label is `name`, through its
// window, as the pointer would.
Napi::Value Click(const Napi::CallbackInfo& info) {
  std::string name = info[0].As<Napi::String>();
  for (auto& w : Panels())
    if (w->isVisible() && w->contentView())
      if (auto* view = FindClickable(*w->contentView(), name)) {
        ui::Rect b = view->bounds();
        ui::Point p = view->convertPointTo({b.midX(), b.midY()}, nullptr);
        w->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, p, w));
        w->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, p, w));
        return info.Env().Undefined();
      }
  throw Napi::Error::New(info.Env(), "nothing to click named " + name);
}

// accessibilityPress(label): an assistive client presses the panel element
// with that label; whether it was handled.
Napi::Value AccessibilityPress(const Napi::CallbackInfo& info) {
  std::string label = info[0].As<Napi::String>();
  for (auto& w : Panels())
    if (w->contentView())
      if (auto* view = FindLabelled(*w->contentView(), label))
        return Napi::Boolean::New(info.Env(), view->accessibilityPerformPress());
  throw Napi::Error::New(info.Env(), "no element labelled " + label);
}

// The installed delegate's own implementations: they count their calls and
// answer true.
bool DelegateContinue(ui::ApplicationDelegate&, ui::Application&, const ui::UserActivity&,
                      const ui::RestorationHandler&) {
  ++state().continueCalls;
  return true;
}
bool DelegateWillContinue(ui::ApplicationDelegate&, ui::Application&, const std::string&) {
  ++state().willContinueCalls;
  return true;
}

// installApplicationDelegate({continue, willContinue, inherited}): a delegate
// whose class has the named user-activity methods (both by default), in a
// superclass when `inherited`.
Napi::Value InstallApplicationDelegate(const Napi::CallbackInfo& info) {
  auto options = info.Length() > 0 && info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(info.Env());
  auto flag = [&](const char* key, bool fallback) {
    auto v = options.Get(key);
    return v.IsBoolean() ? v.As<Napi::Boolean>().Value() : fallback;
  };
  auto base = std::make_shared<ui::ObjectClass>("TestAppDelegateBase");
  auto own = std::make_shared<ui::ObjectClass>("TestAppDelegate", base);
  auto& holder = flag("inherited", false) ? *base : *own;
  if (flag("continue", true)) holder.addMethod(ui::kContinueUserActivitySelector, ui::toImp(&DelegateContinue));
  if (flag("willContinue", true))
    holder.addMethod(ui::kWillContinueUserActivitySelector, ui::toImp(&DelegateWillContinue));
  ui::Application::shared().setDelegate(std::make_shared<ui::ApplicationDelegate>(own));
  state().continueCalls = state().willContinueCalls = 0;
  return info.Env().Undefined();
}

// delegateCalls() -> {continue, willContinue}: calls that reached the
// delegate's own methods.
Napi::Value DelegateCalls(const Napi::CallbackInfo& info) {
  auto out = Napi::Object::New(info.Env());
  out.Set("continue", state().continueCalls);
  out.Set("willContinue", state().willContinueCalls);
  return out;
}

// postUserActivity(type, token): the system hands the application an
// activity; a token that is a UUID travels as one, any other as text. The
// answer of the continue method.
Napi::Value PostUserActivity(const Napi::CallbackInfo& info) {
  ui::UserActivity activity;
  activity.activityType = info[0].As<Napi::String>();
  if (info.Length() > 1 && info[1].IsString()) {
    std::string token = info[1].As<Napi::String>();
    if (auto uuid = foundation::Uuid::fromString(token))
      activity.userInfo[authservices::kCredentialImportTokenKey] = *uuid;
    else
      activity.userInfo[authservices::kCredentialImportTokenKey] = token;
  }
  return Napi::Boolean::New(info.Env(), ui::Application::shared().continueUserActivity(activity));
}

// registerImportData(token, data): what the token redeems, `data` as
// {accounts: [{items: [{urls, credentials: [{type: "basic", userName,
// password} | {type: other}]}]}]} (no `urls`: an item without a scope); null
// makes the import fail.
Napi::Value RegisterImportData(const Napi::CallbackInfo& info) {
  auto token = foundation::Uuid::fromString(info[0].As<Napi::String>().Utf8Value());
  if (!token) throw Napi::Error::New(info.Env(), "not a UUID");
  if (!info[1].IsString()) {
    authservices::registerImportData(*token, std::nullopt);
    return info.Env().Undefined();
  }
  auto json = nlohmann::json::parse(info[1].As<Napi::String>().Utf8Value());
  authservices::ImportableCredentialData data;
  for (const auto& a : json.value("accounts", nlohmann::json::array())) {
    authservices::ImportableAccount account;
    for (const auto& i : a.value("items", nlohmann::json::array())) {
      authservices::ImportableItem item;
      if (i.contains("urls")) item.scope = authservices::ImportableCredentialScope{i["urls"]};
      for (const auto& c : i.value("credentials", nlohmann::json::array())) {
        if (c.value("type", "") != "basic") {
          item.credentials.push_back(authservices::ImportableOtherCredential{c.value("type", "")});
          continue;
        }
        authservices::ImportableBasicAuthentication basic;
        if (c.contains("userName")) basic.userName = c["userName"].get<std::string>();
        if (c.contains("password")) basic.password = c["password"].get<std::string>();
        item.credentials.push_back(basic);
      }
      account.items.push_back(std::move(item));
    }
    data.accounts.push_back(std::move(account));
  }
  authservices::registerImportData(*token, std::move(data));
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  dispatch::attachMainQueue(env);
  exports.Set("reset", Napi::Function::New(env, Reset));
  exports.Set("advanceClock", Napi::Function::New(env, AdvanceClock));
  exports.Set("setSystemVersion", Napi::Function::New(env, SetSystemVersion));
  exports.Set("authorizationJournal", Napi::Function::New(env, AuthorizationJournal));
  exports.Set("installApplicationDelegate", Napi::Function::New(env, InstallApplicationDelegate));
  exports.Set("delegateCalls", Napi::Function::New(env, DelegateCalls));
  exports.Set("postUserActivity", Napi::Function::New(env, PostUserActivity));
  exports.Set("credentialTransferActivityType", Napi::String::New(env, authservices::kCredentialImportActivityType));
  exports.Set("registerImportData", Napi::Function::New(env, RegisterImportData));
  exports.Set("setScreens", Napi::Function::New(env, SetScreens));
  exports.Set("createWindow", Napi::Function::New(env, CreateWindow));
  exports.Set("moveWindow", Napi::Function::New(env, MoveWindow));
  exports.Set("resizeWindow", Napi::Function::New(env, ResizeWindow));
  exports.Set("closeWindow", Napi::Function::New(env, CloseWindow));
  exports.Set("setActive", Napi::Function::New(env, SetActive));
  exports.Set("setGlass", Napi::Function::New(env, SetGlass));
  exports.Set("setAppearance", Napi::Function::New(env, SetAppearance));
  exports.Set("movePointer", Napi::Function::New(env, MovePointer));
  exports.Set("press", Napi::Function::New(env, Press));
  exports.Set("release", Napi::Function::New(env, Release));
  exports.Set("scroll", Napi::Function::New(env, Scroll));
  exports.Set("key", Napi::Function::New(env, Key));
  exports.Set("typeText", Napi::Function::New(env, TypeText));
  exports.Set("paste", Napi::Function::New(env, Paste));
  exports.Set("resignKey", Napi::Function::New(env, ResignKey));
  exports.Set("click", Napi::Function::New(env, Click));
  exports.Set("panels", Napi::Function::New(env, DumpPanels));
  exports.Set("clearAnnouncements", Napi::Function::New(env, ClearAnnouncements));
  exports.Set("renderPanel", Napi::Function::New(env, RenderPanel));
  exports.Set("accessibilityPress", Napi::Function::New(env, AccessibilityPress));
  return exports;
}

}  // namespace

NODE_API_MODULE(ui_test_driver, Init)
