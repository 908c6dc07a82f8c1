#include "TamselUI/surfaces/browser-action-list/NativeRoute_ui_browser_action_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "common/testing/cpu_time.hpp"
#include "common/text/base64.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/event.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Action {
  std::string id;
  std::string extra = "";  // more members, each with a leading comma
};

// One toolbar action; `name` is the id upper-cased unless `extra` says otherwise.
std::string actionJson(const Action& a) {
  std::string name = a.id;
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  std::string base = R"({"id":")" + a.id + R"(","title":"","text":"","textColor":[0,0,0,0],"enabled":true,)" +
                     R"("iconModified":0,"requestsAccess":false)" + a.extra;
  if (a.extra.find("\"name\"") == std::string::npos) base += R"(,"name":")" + name + "\"";
  return base + "}";
}

std::string toolbarJson(const std::vector<Action>& actions, const std::string& pins = "[]",
                        const std::string& extra = R"(,"activeTabId":7)") {
  std::string list;
  for (const auto& a : actions) list += (list.empty() ? "" : ",") + actionJson(a);
  return R"({"pinnedExtensionIds":)" + pins + R"(,"actions":[)" + list +
         R"(],"reloadRequired":false,"activeToolbarExtensionIds":[])" + extra + "}";
}

std::string dataUrl(const std::string& bytes) { return "data:image/png;base64," + base64::encode(bytes); }

// A PNG that declares `width` × `height` pixels and ends after its header.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  auto crc = [](const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return c ^ 0xffffffffu;
  };
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string body = "IHDR" + be(width) + be(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + body + be(crc(body));
}

struct ExtensionsMenu : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_browser_action_list> menu;

  void SetUp() override {
    SurfaceTest::SetUp();
    menu = open<NativeRoute_ui_browser_action_list>("/ui/browser-action-list", {300, 400});
    ASSERT_TRUE(menu);
  }

  // As the host shows it: in a larger window, at the size it reported.
  void embed() {
    if (menu->superview() == nullptr) {
      auto page = std::make_shared<NativeFlippedView>();
      window->setContentView(page);
      page->addSubview(controller->view());
    }
    controller->view()->setFrame({{0, 0}, menu->measuredSize()});
    window->layoutIfNeeded();
  }

  void toolbar(const std::string& body) { state("extensions.toolbar", "p1:w1", body); }
  void iconsValue(const std::string& body) { state("extensions.toolbarIcons", "p1:w1", body); }
  void transient(const std::string& body) { state("ui.extensionsMenu", "w1", R"({"transientUi":)" + body + "}"); }

  // What the list shows, top to bottom: label texts, row titles, and
  // "action:" + title for extension rows.
  std::vector<std::string> shown() {
    auto views = menu->content()->subviews();
    std::stable_sort(views.begin(), views.end(),
                     [](const auto& a, const auto& b) { return a->frame().minY() < b->frame().minY(); });
    std::vector<std::string> out;
    for (const auto& v : views) {
      if (auto field = std::dynamic_pointer_cast<ui::TextField>(v))
        out.push_back(field->stringValue());
      else if (auto action = std::dynamic_pointer_cast<ExtensionActionRow>(v))
        out.push_back("action:" + action->label());
      else if (auto row = std::dynamic_pointer_cast<NativeMenuRow>(v))
        out.push_back(row->label());
    }
    return out;
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (auto& s : shown())
      if (s.starts_with("action:")) out.push_back(s.substr(7));
    return out;
  }
  std::shared_ptr<NativeMenuRow> rowKeyed(const std::string& key) {
    return std::dynamic_pointer_cast<NativeMenuRow>(menu->keyed(key));
  }
  std::shared_ptr<ExtensionActionRow> actionRow(const std::string& id) {
    return std::dynamic_pointer_cast<ExtensionActionRow>(menu->keyed("action:" + id));
  }
  // The queries sent so far that are still unanswered, by action.
  std::string pendingId(const std::string& action) {
    for (const auto& m : host.sent)
      if (m["kind"].string() == "query" && m["query"]["action"].string() == action) return *m["id"].string();
    ADD_FAILURE() << "no query " << action;
    return {};
  }
  // The commands since the last take, without size reports and presses.
  std::vector<NativeValue> said() {
    std::vector<NativeValue> out;
    for (auto& c : takeCommands())
      if (c["action"].string() != "setComponentSize" && c["payload"]["kind"].string() != "press") out.push_back(c);
    return out;
  }
  // A state value, with the main queue run but no query answered.
  void quietly(const std::string& topic, const std::string& key, const std::string& body) {
    host.state(topic, key, body);
    queue.runUntilIdle();
    window->layoutIfNeeded();
  }
  int count(const std::string& action) {
    int n = 0;
    for (const auto& c : commands()) n += c["action"].string() == action;
    for (const auto& q : host.queries()) n += q["action"].string() == action;
    return n;
  }
};

TEST_F(ExtensionsMenu, PresentingSubscribesThenShowsLoadingThenTheEmptyList) {
  present();
  std::vector<std::pair<std::string, std::string>> subscribed;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "state" && m["action"].string() == "subscribe")
      subscribed.emplace_back(*m["topic"].string(), *m["key"].string());
  EXPECT_EQ(subscribed, (std::vector<std::pair<std::string, std::string>>{{"ui.theme", "w1"},
                                                                          {"extensions.toolbar", "p1:w1"},
                                                                          {"extensions.toolbarIcons", "p1:w1"},
                                                                          {"ui.extensionsMenu", "w1"}}));
  EXPECT_EQ(takeCommands(),
            std::vector<NativeValue>{
                json(R"({"domain":"ui","action":"setComponentSize","payload":{"width":300,"height":143}})")});
  EXPECT_EQ(shown(), (std::vector<std::string>{"Extensions", "Loading extensions…"}));
  EXPECT_FALSE(menu->footer()->isHidden());
  embed();
  EXPECT_EQ(menu->footer()->frame(), (ui::Rect{8, 143 - 20 - 45 + 9, 264, 28}));
  EXPECT_EQ(menu->footer()->arrow()->frame(), (ui::Rect{245, 6.5, 15, 15}));
  EXPECT_TRUE(menu->reloadState().isNull());

  toolbar(toolbarJson({}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"Extensions", "No extensions yet. Add one from the Chrome Web Store."}));
  embed();
  expectGoldens("extensions-empty");

  takeCommands();
  menu->footer()->performClick();
  EXPECT_EQ(
      said(),
      (std::vector<NativeValue>{
          json(R"({"domain":"tabs","action":"openUrl","payload":{
                         "url":"https://chromewebstore.google.com/category/extensions",
                         "source":"menu","disposition":"foreground-new","userInitiated":true}})"),
          json(
              R"({"domain":"ui","action":"setExtensionMenuTransient","payload":{"transientUi":null,"dismiss":true}})")}));
}

TEST_F(ExtensionsMenu, PinsReadAtTheFirstSnapshotFixTheOrderUntilTheMenuOpensAgain) {
  struct Case {
    const char* why;
    std::string firstPins, laterPins;
    std::vector<std::string> first, later, reopened;
  } cases[] = {
      {"unpinned while open",
       R"(["c","a"])",
       R"(["a"])",
       {"A", "C", "B", "D"},
       {"A", "C", "B", "D"},
       {"A", "B", "C", "D"}},
      {"pinned while open", "[]", R"(["d"])", {"A", "B", "C", "D"}, {"A", "B", "C", "D"}, {"D", "A", "B", "C"}},
  };
  const std::vector<Action> actions{{"a"}, {"b"}, {"c"}, {"d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    stateAnswers[{"extensions.toolbar", "p1:w1"}] = toolbarJson(actions, c.firstPins);
    present();
    EXPECT_EQ(order(), c.first);
    toolbar(toolbarJson(actions, c.laterPins));
    EXPECT_EQ(order(), c.later);
    stateAnswers[{"extensions.toolbar", "p1:w1"}] = toolbarJson(actions, c.laterPins);
    controller->setPresented(false);
    present();
    EXPECT_EQ(order(), c.reopened);
    controller->setPresented(false);
    serve();
  }
}

TEST_F(ExtensionsMenu, AccessRequestsOrTheReloadNoticeAndOneQueryPerExtension) {
  queryAnswers[{"extensions", "reloadForSiteAccess"}] = R"({"success":true})";
  present();
  const std::vector<Action> actions{{"a", R"(,"requestsAccess":true)"}, {"b"}, {"c", R"(,"requestsAccess":true)"}};
  toolbar(toolbarJson(actions, "[]", R"(,"activeTabId":7,"reloadRequired":true)"));
  // The last "reloadRequired" member wins in the reader; make sure it is the real one.
  toolbar(R"({"pinnedExtensionIds":[],"actions":[)" + actionJson(actions[0]) +
          R"(],"reloadRequired":true,"activeToolbarExtensionIds":[],"activeTabId":7})");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"Extensions", "To apply your updated settings to this site, reload this page",
                                      "Reload", "action:A"}));
  takeCommands();
  rowKeyed("reload")->performClick();
  EXPECT_EQ(host.queries(), std::vector<NativeValue>{json(
                                R"({"domain":"extensions","action":"reloadForSiteAccess","payload":{"tabId":7}})")});

  toolbar(toolbarJson(actions));
  EXPECT_EQ(shown(), (std::vector<std::string>{"Extensions", "A wants access to this site", "Allow", "Dismiss",
                                               "C wants access to this site", "Allow", "Dismiss", "action:A",
                                               "action:B", "action:C"}));
  takeCommands();
  rowKeyed("allow:a")->performClick();
  rowKeyed("allow:a")->performClick();
  rowKeyed("dismiss:c")->performClick();
  queue.runUntilIdle();
  EXPECT_EQ(
      host.queries(),
      (std::vector<NativeValue>{
          json(R"({"domain":"extensions","action":"allowHostAccessRequest","payload":{"extensionId":"a","tabId":7}})"),
          json(
              R"({"domain":"extensions","action":"dismissHostAccessRequest","payload":{"extensionId":"c","tabId":7}})")}));
  // A refusal's message becomes the first line of the list.
  host.answer(pendingId("allowHostAccessRequest"), R"({"success":false,"message":"Not now"})");
  host.answer(pendingId("dismissHostAccessRequest"), "{}");
  serve();
  EXPECT_EQ(menu->extensions().error.get(), "Could not update this extension.");
  EXPECT_EQ(shown().front(), "Could not update this extension.");

  // Without an active tab nothing is sent.
  toolbar(toolbarJson(actions, "[]", ""));
  takeCommands();
  rowKeyed("allow:a")->performClick();
  rowKeyed("reload") ? rowKeyed("reload")->performClick() : void();
  menu->extensions().reloadForSiteAccess();
  queue.runUntilIdle();
  EXPECT_TRUE(host.sent.empty());
}

struct Removal : ExtensionsMenu {
  void SetUp() override {
    ExtensionsMenu::SetUp();
    stateAnswers[{"extensions.toolbar", "p1:w1"}] =
        toolbarJson({{"a", R"(,"requestsAccess":true)"}, {"b", R"(,"name":"Bee")"}});
    present();
    transient(R"({"kind":"remove-dialog","extensionId":"b"})");
    takeCommands();
  }
  const NativeValue kClose =
      json(R"({"domain":"ui","action":"setExtensionMenuTransient","payload":{"transientUi":null,"dismiss":false}})");
};

TEST_F(Removal, TheDialogConfirmsOnceAndClosesOnSuccess) {
  EXPECT_EQ(shown(), (std::vector<std::string>{"Remove Bee?", "Report abuse", "Cancel", "Remove from Tamsel"}));
  EXPECT_TRUE(menu->footer()->isHidden());
  auto report = rowKeyed("report");
  EXPECT_EQ(report->accessory(), NativeMenuRow::Accessory::check(false));
  report->performClick();
  EXPECT_EQ(rowKeyed("report")->accessory(), NativeMenuRow::Accessory::check(true));
  report->performClick();
  embed();
  expectGoldens("extensions-remove-dialog");

  rowKeyed("confirm-remove")->performClick();
  rowKeyed("confirm-remove")->performClick();  // disabled now
  menu->extensions().remove("b");              // refused while busy
  queue.runUntilIdle();
  EXPECT_EQ(host.queries(),
            std::vector<NativeValue>{
                json(R"({"domain":"extensions","action":"uninstall","payload":{"id":"b","reportAbuse":false}})")});
  auto confirm = rowKeyed("confirm-remove");
  EXPECT_EQ(confirm->label(), "Removing…");
  EXPECT_FALSE(confirm->isEnabled());

  // An access answer in the meantime leaves the removal running.
  quietly("ui.extensionsMenu", "w1", R"({"transientUi":null})");
  rowKeyed("allow:a")->performClick();
  queue.runUntilIdle();
  host.answer(pendingId("allowHostAccessRequest"), R"({"success":true})");
  queue.runUntilIdle();
  EXPECT_TRUE(menu->extensions().busy.get());
  host.state("ui.extensionsMenu", "w1", R"({"transientUi":{"kind":"remove-dialog","extensionId":"b"}})");
  queue.runUntilIdle();
  EXPECT_EQ(rowKeyed("confirm-remove")->label(), "Removing…");
  EXPECT_FALSE(rowKeyed("confirm-remove")->isEnabled());

  std::string removal = pendingId("uninstall");
  takeCommands();
  host.answer(removal, R"({"success":true})");
  queue.runUntilIdle();
  EXPECT_EQ(said(), std::vector<NativeValue>{kClose});
  EXPECT_FALSE(menu->extensions().busy.get());
  EXPECT_EQ(rowKeyed("confirm-remove")->label(), "Remove from Tamsel");
}

TEST_F(Removal, ARefusalShowsItsMessageAndADismissEndsTheRemoval) {
  rowKeyed("confirm-remove")->performClick();
  queue.runUntilIdle();
  host.answer(pendingId("uninstall"), R"({"success":false,"message":"Policy forbids it"})");
  queue.runUntilIdle();
  EXPECT_EQ(shown().front(), "Policy forbids it");
  EXPECT_TRUE(rowKeyed("confirm-remove")->isEnabled());
  EXPECT_EQ(count("setExtensionMenuTransient"), 0);

  takeCommands();
  rowKeyed("confirm-remove")->performClick();
  queue.runUntilIdle();
  std::string id = pendingId("uninstall");
  controller->setPresented(false);
  serve();
  host.answer(id, R"({"success":true})");  // too late: nothing follows from it
  present();
  EXPECT_EQ(shown(), (std::vector<std::string>{"Remove Bee?", "Report abuse", "Cancel", "Remove from Tamsel"}));
  EXPECT_TRUE(rowKeyed("confirm-remove")->isEnabled());
  EXPECT_EQ(count("setExtensionMenuTransient"), 0);
}

TEST_F(Removal, EscapeClosesTheDialogThenTheItemMenuThenTheMenu) {
  ASSERT_TRUE(controller->focus());
  takeCommands();
  key(ui::keys::escape);
  EXPECT_EQ(said(), std::vector<NativeValue>{kClose});

  transient("null");
  actionRow("b")->menuButton()->performClick();
  EXPECT_EQ(menu->selectedMenu(), "b");
  EXPECT_EQ(shown(), (std::vector<std::string>{"Bee", "Pin to toolbar", "Manage extensions", "Remove from Tamsel"}));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_TRUE(said().empty());
  EXPECT_EQ(menu->selectedMenu(), std::nullopt);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "Bee"}));

  key(ui::keys::escape);
  EXPECT_EQ(said(), std::vector<NativeValue>{
                        json(R"({"domain":"ui","action":"nativeComponentInteraction","payload":{"kind":"dismiss"}})")});
}

TEST_F(Removal, TheItemMenuPinsManagesAndOpensTheDialog) {
  transient("null");
  toolbar(toolbarJson({{"a"}, {"b", R"(,"name":"Bee")"}}, R"(["b"])"));
  actionRow("b")->menuButton()->performClick();
  EXPECT_EQ(rowKeyed("pin")->label(), "Unpin from toolbar");
  takeCommands();
  rowKeyed("manage")->performClick();
  EXPECT_EQ(
      said(),
      (std::vector<NativeValue>{
          json(R"({"domain":"tabs","action":"openUrl","payload":{"url":"tamsel://settings/extensions",
                         "source":"menu","disposition":"foreground-new","userInitiated":true}})"),
          json(
              R"({"domain":"ui","action":"setExtensionMenuTransient","payload":{"transientUi":null,"dismiss":true}})")}));
  rowKeyed("remove")->performClick();
  EXPECT_EQ(said(), std::vector<NativeValue>{json(
                        R"({"domain":"ui","action":"setExtensionMenuTransient",
                                    "payload":{"transientUi":{"kind":"remove-dialog","extensionId":"b"}}})")});
  rowKeyed("pin")->performClick();
  EXPECT_EQ(said(),
            std::vector<NativeValue>{
                json(R"({"domain":"extensions","action":"setPinned","payload":{"extensionId":"b","pinned":false}})")});
  EXPECT_EQ(menu->selectedMenu(), std::nullopt);
  // The install notice wins over an open item menu; "Done" closes it.
  actionRow("a")->menuButton()->performClick();
  transient(R"({"kind":"install-toast","extensionName":"Ant"})");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"Ant has been added to Tamsel",
                                      "Manage your extensions by clicking Extensions in the toolbar.", "Done"}));
  takeCommands();
  rowKeyed("done")->performClick();
  EXPECT_EQ(
      said(),
      std::vector<NativeValue>{json(
          R"({"domain":"ui","action":"setExtensionMenuTransient","payload":{"transientUi":null,"dismiss":true}})")});
  EXPECT_EQ(menu->selectedMenu(), "a");
}

TEST_F(ExtensionsMenu, IconsDecodeOnlyFromStrictDataUrlsAndOnlyWhenTheirAddressChanges) {
  const std::string png = testing::pngOf(16, 16, 0xffd02020);
  const std::string b64 = base64::encode(png);
  present();
  toolbar(toolbarJson({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}));
  auto a = actionRow("a");
  EXPECT_FALSE(a->showsInitial());
  EXPECT_FALSE(a->placeholder()->isHidden());
  auto pulse = std::dynamic_pointer_cast<const ui::KeyframeAnimation>(a->placeholder()->animation("pulse"));
  ASSERT_TRUE(pulse);
  EXPECT_EQ(pulse->keyPath, "opacity");
  EXPECT_EQ(pulse->values, (std::vector<ui::Value>{1.0, 0.5, 1.0}));
  EXPECT_EQ(pulse->keyTimes, (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(pulse->duration, 2);
  EXPECT_EQ(pulse->repeatCount, ui::Animation::infinity);

  const std::string value = R"({"icons":{"a":")" + dataUrl(png) + R"(","b":"https://example.com/b.png",)" +
                            R"("c":"data:image/png;base64,)" + b64.substr(0, 8) + " " + b64.substr(8) + R"(",)" +
                            R"("d":"data:image/png;base64,)" + b64.substr(0, 8) + "\\n" + b64.substr(8) + R"(",)" +
                            R"("e":")" + dataUrl(pngHeaderOnly(20000, 20000)) + R"(","f":null}})";
  iconsValue(value);
  auto& state = menu->extensions();
  EXPECT_EQ(state.icons->size(), 1u);
  ASSERT_TRUE(a->icon());
  EXPECT_EQ(a->icon()->size(), (ui::Size{16, 16}));
  for (const char* id : {"b", "c", "d", "e", "f"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(actionRow(id)->icon());
    EXPECT_TRUE(actionRow(id)->showsInitial());
    EXPECT_TRUE(actionRow(id)->placeholder()->isHidden());
    EXPECT_FALSE(actionRow(id)->placeholder()->animation("pulse"));
  }
  // The same value again: nothing decoded, nothing announced.
  std::uint64_t decoded = state.decodedIcons();
  int changes = 0;
  auto watch = state.objectWillChange().subscribe([&] { ++changes; });
  // Another body with the same addresses (the bridge passes equal bodies on
  // only once).
  iconsValue(value.substr(0, value.size() - 2) + R"(,"g":null}})");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(state.decodedIcons(), decoded + 4);  // only the ones that failed are tried again
  // Dropping an extension drops its icon.
  iconsValue(R"({"icons":{}})");
  EXPECT_TRUE(state.icons->empty());
  EXPECT_FALSE(actionRow("a")->icon());
}

// Icons are opened on the main thread: an SVG (whose filters can hold a
// decoder for hours) is no icon, nor is a picture of more than a million
// declared pixels.
TEST(ExtensionIcons, OnlyBoundedRasterPicturesAreIcons) {
  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><filter id="f">)svg"
                          R"svg(<feTurbulence baseFrequency="0.05" numOctaves="2000000000"/></filter>)svg"
                          R"svg(<rect width="48" height="48" filter="url(#f)"/></svg>)svg";
  EXPECT_FALSE(extensionIconFromDataUrl("data:image/svg+xml;base64," + base64::encode(svg)));
  EXPECT_FALSE(extensionIconFromDataUrl(dataUrl(testing::pngOf(1025, 1024))));
  auto largest = extensionIconFromDataUrl(dataUrl(testing::pngOf(1024, 1024)));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), (ui::Size{1024, 1024}));
}

TEST_F(ExtensionsMenu, ThePlaceholderStaysStillUnderReduceMotion) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  present();
  toolbar(toolbarJson({{"a"}}));
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
  EXPECT_FALSE(actionRow("a")->placeholder()->isHidden());
  EXPECT_FALSE(actionRow("a")->placeholder()->animation("pulse"));
}

TEST_F(ExtensionsMenu, BadgesTakeTheirColoursOrFallBack) {
  struct Case {
    const char* extra;
    ui::Rgba background, foreground;
  } cases[] = {
      {R"(,"text":"3","textColor":[])", {117 / 255.0, 117 / 255.0, 117 / 255.0, 1}, {1, 1, 1, 1}},
      {R"(,"text":"3","color":[255,255,0,255],"textColor":[0,0,0,0])", {1, 1, 0, 1}, {0, 0, 0, 1}},
      {R"(,"text":"3","color":[0,0,255,255],"textColor":[255,0,0,128])", {0, 0, 1, 1}, {1, 0, 0, 128 / 255.0}},
      {R"(,"text":"3","color":[1,2,3],"textColor":[0,0,0])", {117 / 255.0, 117 / 255.0, 117 / 255.0, 1}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto item = json(actionJson({"a", c.extra})).decode<NativeExtensionToolbarSnapshotActionsItem>();
    ASSERT_TRUE(item.ok());
    auto badge = ExtensionActionRow::Badge::of(*item);
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->background.cgColor(), c.background);
    EXPECT_EQ(badge->foreground.cgColor(), c.foreground);
  }
  auto empty = json(actionJson({"a"})).decode<NativeExtensionToolbarSnapshotActionsItem>();
  EXPECT_FALSE(ExtensionActionRow::Badge::of(*empty));
  auto width = [](std::string text) {
    return ExtensionActionRow::Badge{text, ui::Color::black(), ui::Color::black()}.width();
  };
  EXPECT_EQ(width("1"), 12);
  const std::string wide = "12345";
  EXPECT_EQ(width(wide), std::ceil(ui::measureText(wide, ui::Font::systemFont(9, ui::FontWeight::medium)).width) + 4);
  EXPECT_GT(width(wide), 12);
}

TEST_F(ExtensionsMenu, RowsDrawDisabledActionsDimmedAndTakeSecondaryClicks) {
  const std::string red = testing::pngOf(16, 16, 0xffff0000);
  present();
  toolbar(toolbarJson(
      {{"a", R"(,"text":"12","color":[200,0,0,255])"}, {"b", R"(,"enabled":false,"title":"Bee's own tip")"}, {"c"}}));
  iconsValue(R"({"icons":{"a":")" + dataUrl(red) + R"(","b":")" + dataUrl(red) + R"("}})");
  auto a = actionRow("a"), b = actionRow("b"), c = actionRow("c");
  EXPECT_EQ(a->frame(), (ui::Rect{2, 40, 264, 36}));
  EXPECT_EQ(a->menuButton()->frame(), (ui::Rect{236, 6, 24, 24}));
  EXPECT_EQ(a->placeholder()->frame(), (ui::Rect{11, 11, 14, 14}));
  EXPECT_EQ(a->toolTip(), "A");
  EXPECT_EQ(b->toolTip(), "Bee's own tip");
  EXPECT_EQ(a->badgeRect().maxX(), 32);

  // The title gives way to the menu button while the row is highlighted.
  EXPECT_TRUE(a->menuButton()->isHidden());
  double wide = a->titleRect().width();
  a->setMenuHighlighted(true);
  EXPECT_FALSE(a->menuButton()->isHidden());
  EXPECT_EQ(wide - a->titleRect().width(), 32);
  a->setMenuHighlighted(false);
  a->menuButton()->setMenuHighlighted(true);
  EXPECT_FALSE(a->menuButton()->isHidden());
  a->menuButton()->setMenuHighlighted(false);
  EXPECT_TRUE(a->menuButton()->isHidden());

  // The icon of a disabled action is drawn at 40 %.
  embed();
  auto bitmap = render(false);
  auto pixelOf = [&](const std::shared_ptr<ExtensionActionRow>& row) {
    ui::Point p = row->convertPointTo({18, 18}, nullptr);
    return bitmap->pixel(static_cast<int>(p.x), static_cast<int>(bitmap->height() - p.y));
  };
  std::uint32_t on = pixelOf(a), off = pixelOf(b);
  EXPECT_EQ((on >> 16) & 0xff, 0xffu);
  EXPECT_LT((on >> 8) & 0xff, 0x20u);
  EXPECT_GT((off >> 8) & 0xff, 0x80u);  // mostly the tile and the page behind it
  expectGoldens("extensions-rows");

  takeCommands();
  b->performClick();
  EXPECT_TRUE(commands().empty());
  for (const auto& row : {b, c}) {
    ui::Point at = row->convertPointTo({100, 18}, nullptr);
    window->sendEvent(ui::Event::mouse(ui::EventType::rightMouseDown, at, window));
  }
  a->performClick();
  EXPECT_EQ(
      said(),
      (std::vector<NativeValue>{
          json(
              R"({"domain":"extensions","action":"activateToolbarAction","payload":{"extensionId":"b","eventType":"contextmenu"}})"),
          json(
              R"({"domain":"extensions","action":"activateToolbarAction","payload":{"extensionId":"c","eventType":"contextmenu"}})"),
          json(
              R"({"domain":"extensions","action":"activateToolbarAction","payload":{"extensionId":"a","eventType":"click"}})")}));
}

// An extension sets its own badge text and name: a run of 50,000 tabs in
// either costs the menu about what 50,000 spaces cost (once 14.5 s against
// 0.3 s), and four times the tabs about four times the time.
TEST_F(ExtensionsMenu, ABadgeOrNameOfManyTabsDrawsInAboutTheTimeOfSpaces) {
  present();
  embed();
  int shown = 0;
  auto drawing = [&](const char* unit, int count) {
    return [&, unit, count] {
      std::string run(static_cast<std::size_t>(count), *unit);
      // A fresh text each time: nothing is kept from the last turn.
      toolbar(toolbarJson({{"a", R"(,"text":"x)" + run + std::to_string(++shown) + R"(","name":"n)" + run + "\"" +
                                     R"(,"color":[200,0,0,255])"}}));
      embed();
      render(false);
      auto a = actionRow("a");
      ASSERT_TRUE(a);
      EXPECT_LE(a->badgeRect().width(), ExtensionActionRow::Badge::kBadgeWidthLimit + 4);
    };
  };
  const auto againstSpaces = testing_support::fastest_in_turns(drawing(" ", 50'000), drawing("\t", 50'000), 5);
  // Tabs cost about what spaces cost idle, up to four times under a full
  // suite's load; the fault cost 25 times and more.
  EXPECT_LT(againstSpaces.ratio(), 8) << againstSpaces.small_ms << " ms for spaces, " << againstSpaces.large_ms
                                      << " ms for tabs";
  const auto overSizes = testing_support::fastest_in_turns(drawing("\t", 12'500), drawing("\t", 50'000), 3);
  EXPECT_LT(overSizes.ratio(), 8) << overSizes.small_ms << " ms, then " << overSizes.large_ms << " ms";
}

TEST_F(ExtensionsMenu, ClosingWithAnOperationPendingDeliversNothingAfterwards) {
  present();
  toolbar(toolbarJson({{"a", R"(,"requestsAccess":true)"}}));
  rowKeyed("allow:a")->performClick();
  ASSERT_EQ(host.queries().size(), 1u);
  controller->close();
  const std::size_t sent = host.sent.size();
  std::weak_ptr<NativeRoute_ui_browser_action_list> gone = menu;
  window->setContentView(nullptr);
  menu.reset();
  controller.reset();
  queue.runUntilIdle();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(host.sent.size(), sent);
}

TEST_F(ExtensionsMenu, TheHeightIsCappedByTheWindow) {
  std::vector<Action> many;
  for (int i = 0; i < 30; ++i) many.push_back({"x" + std::to_string(i)});
  stateAnswers[{"extensions.toolbar", "p1:w1"}] = toolbarJson(many);
  struct Case {
    double windowHeight;
    double reported;
  } cases[] = {{300, 260}, {120, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowHeight);
    // The surface is the window's content view here.
    controller->view()->setFrame({0, 0, 300, c.windowHeight});
    present();
    EXPECT_EQ(menu->measuredSize(), (ui::Size{300, c.reported}));
    controller->setPresented(false);
    serve();
  }
  controller->view()->setFrame({0, 0, 300, 300});
  present();
  window->layoutIfNeeded();
  EXPECT_TRUE(menu->scroll()->isVerticalScrollerVisible());
  EXPECT_EQ(menu->scroll()->frame(), (ui::Rect{6, 0, 268, 300 - 20 - 45}));
  controller->setPresented(false);
  serve();
  window->setContentView(nullptr);
  menu->present();
  EXPECT_EQ(menu->measuredSize(), (ui::Size{300, 860}));
  menu->dismiss();
}

}  // namespace
}  // namespace tamsel_ui
