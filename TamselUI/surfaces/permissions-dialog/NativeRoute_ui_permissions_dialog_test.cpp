#include "TamselUI/surfaces/permissions-dialog/NativeRoute_ui_permissions_dialog.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativePermissionKinds.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "common/testing/cpu_time.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {
namespace {

using testing::json;
using Action = PermissionsDialogState::Action;

const char* kSite = R"({"generation":3,"requestingName":"Example","message":"Use your camera",
  "kinds":["camera","microphone","geolocation"],"persistType":"remember"})";
const char* kInstall = R"({"generation":4,"extensionName":"Grammar Helper","extensionIconUrl":"icon.png",
  "warnings":[{"message":"Read and change all your data on all websites","details":["example.com","tamsel.app"]},
              {"message":"Display notifications","details":[]}]})";
const char* kDelete = R"({"generation":5,"extensionName":"Grammar Helper","uninstall":{}})";
const char* kHandOff = R"({"generation":6,"extensionName":"AdShield",
  "adBlockerHandOff":{"moment":"install","extension":{"id":"e1","name":"AdShield"},"tamselBlockerOn":false}})";

NativeValue answer(double generation, bool accepted, bool remember) {
  return NativeObject{
      {"domain", "ui"},
      {"action", "answerPermissionPrompt"},
      {"payload", NativeObject{{"generation", generation}, {"accepted", accepted}, {"remember", remember}}}};
}

NativeValue handOff(const char* choice) {
  return NativeObject{
      {"domain", "extensions"}, {"action", "answerAdBlockerHandOff"}, {"payload", NativeObject{{"choice", choice}}}};
}

// A colour as the light appearance draws it; none for none.
std::optional<ui::Rgba> light(const std::optional<ui::Color>& color) {
  return color ? std::optional<ui::Rgba>(color->resolved(ui::Appearance::aqua())) : std::nullopt;
}

struct PermissionPrompt : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_permissions_dialog> prompt;

  void SetUp() override {
    SurfaceTest::SetUp();
    images["icon.png"] = testing::pngOf(200, 200, 0xff3a7bd5u);
    prompt = open<NativeRoute_ui_permissions_dialog>("/ui/permissions-dialog", {640, 560});
    ASSERT_TRUE(prompt);
    present();
    ASSERT_TRUE(controller->focus());
    takeCommands();
  }

  PermissionsDialogState& model() { return prompt->state(); }
  // A snapshot from the host; then past the keyboard guard unless asked not to.
  void show(const std::string& context, bool settle = true) {
    state("ui.permissionPrompt", "w1:l1", R"({"context":)" + context + "}");
    if (settle) advance(1);
  }
  void keyEvent(uint16_t code, bool repeat = false, uint32_t modifiers = 0) {
    auto e = ui::Event::key(ui::EventType::keyDown, code, {}, window, modifiers);
    e.isARepeat = repeat;
    window->sendEvent(e);
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& [action, title] : model().actions()) out.push_back(title);
    return out;
  }
  // A real click at the middle of a view, through the window.
  void click(const ui::View& view) {
    ui::Point at = view.convertPointTo({view.bounds().midX(), view.bounds().midY()}, nullptr);
    window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, at, window));
    window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, at, window));
    serve();
  }
  std::shared_ptr<ui::View> focused() { return std::dynamic_pointer_cast<ui::View>(window->firstResponder()); }
  // Where the keyboard lands, one Tab (or Shift+Tab) at a time.
  std::vector<std::shared_ptr<ui::View>> walk(int steps, uint32_t modifiers = 0) {
    std::vector<std::shared_ptr<ui::View>> out;
    for (int i = 0; i < steps; ++i) {
      key(ui::keys::tab, {}, modifiers);
      out.push_back(focused());
    }
    return out;
  }
  std::vector<std::shared_ptr<ui::View>> buttons(std::initializer_list<const char*> keys) {
    std::vector<std::shared_ptr<ui::View>> out;
    for (const char* k : keys) out.push_back(prompt->button(k));
    return out;
  }
  // The answers sent since the last call; the base surface's reports of
  // presses and focus are not answers.
  std::vector<NativeValue> answers() {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["action"].string() != "nativeComponentInteraction") out.push_back(c);
    return out;
  }
  // Dismissed and presented again, with the keyboard on the surface and no
  // row selected.
  void represent() {
    controller->setPresented(false);
    present();
    ASSERT_TRUE(controller->focus());
    answers();
  }
};

TEST_F(PermissionPrompt, EveryClassDerivesItsTextsAnswersAndDefault) {
  struct Case {
    const char* context;
    std::string title;
    std::optional<std::string> description;
    std::vector<std::string> buttons;
    std::optional<Action> fallback;
  };
  const std::vector<std::string> site{"Allow", "Don't Allow"};
  const Case cases[] = {
      {R"({"generation":1,"requestingName":"Example","message":"Use your camera"})",
       "\"Example\" wants to use your camera", std::nullopt, site, Action::accept},
      {R"({"generation":1,"requestingName":"Example","domain":"example.com","message":"Use","persistType":"always-allow"})",
       "\"Example\" wants to use",
       std::nullopt,
       {"Allow", "Don't Allow", "Always allow"},
       Action::accept},
      {R"({"generation":1,"domain":"example.com","message":"Know your location","persistType":"always-deny"})",
       "\"example.com\" wants to know your location",
       std::nullopt,
       {"Allow", "Don't Allow", "Always deny"},
       Action::accept},
      // The fallback name is quoted like a real one; the first letter is one
      // grapheme, lowered by the Unicode mapping.
      {R"({"generation":1,"message":"ÉCOUTER","persistType":"remember"})", "\"This site\" wants to éCOUTER",
       std::nullopt, site, Action::accept},
      {R"({"generation":1,"message":"E\u0301coute"})", "\"This site\" wants to e\u0301coute", std::nullopt, site,
       Action::accept},
      {R"({"generation":1})", "\"This site\" wants to ", std::nullopt, site, Action::accept},
      {R"({"generation":1,"extensionName":"X"})",
       "Add \"X\" to Tamsel?",
       "It doesn't ask for any extra permissions.",
       {"Cancel", "Add to Tamsel"},
       Action::accept},
      {R"({"generation":1,"extensionName":"X","warnings":[{"message":"m","details":[]}]})",
       "Add \"X\" to Tamsel?",
       "It can:",
       {"Cancel", "Add to Tamsel"},
       Action::accept},
      {R"({"generation":1,"extensionName":"X","requestsAdditionalPermissions":true,"warnings":[{"message":"m","details":[]}]})",
       "\"X\" wants more access",
       "It would be able to:",
       {"Don't Allow", "Allow"},
       Action::accept},
      {R"({"generation":1,"extensionName":"X","requestsAdditionalPermissions":true,"warnings":[]})",
       "\"X\" wants more access",
       "It doesn't ask for any extra permissions.",
       {"Don't Allow", "Allow"},
       Action::accept},
      {R"({"generation":1,"extensionName":"X","unsupported":true,"message":"Needs a newer Tamsel."})",
       "X is not supported yet",
       "Needs a newer Tamsel.",
       {"OK"},
       Action::reject},
      {R"({"generation":1,"extensionName":"X","unsupported":true})",
       "X is not supported yet",
       "This extension is not currently compatible with Tamsel.",
       {"OK"},
       Action::reject},
      {R"({"generation":1,"extensionName":"X","uninstall":{}})",
       "Delete \"X\"?",
       "This will uninstall the extension and delete its data.",
       {"Cancel", "Delete"},
       std::nullopt},
      {R"({"generation":1,"extensionName":"X","uninstall":{"triggeringExtensionName":"Y"}})",
       "Delete \"X\"?",
       "\"Y\" wants to delete this extension. This will uninstall it and delete its data.",
       {"Cancel", "Delete"},
       std::nullopt},
      {R"({"generation":1,"extensionName":"A","adBlockerHandOff":{"moment":"install","extension":{"id":"i","name":"A"},"tamselBlockerOn":false}})",
       "Use Tamsel's ad blocker?",
       "Use the built-in blocker or add A.",
       {"Add anyway", "Use Tamsel"},
       Action::useTamsel},
      {R"({"generation":1,"extensionName":"A","adBlockerHandOff":{"moment":"installed","extension":{"id":"i","name":"A"},"tamselBlockerOn":true}})",
       "Tamsel already blocks ads",
       "Switching turns off A. You can turn it back on in Settings.",
       {"Keep both", "Use Tamsel"},
       Action::useTamsel},
      {R"({"generation":1,"extensionName":"A","adBlockerHandOff":{"moment":"enabled","extension":{"id":"i","name":"A"},"tamselBlockerOn":false}})",
       "Use Tamsel's ad blocker?",
       "Switching turns off A. You can turn it back on in Settings.",
       {"Keep A", "Use Tamsel"},
       Action::useTamsel},
      // Without an extension name the hand-off still speaks; with a deletion
      // it keeps its texts but Return gives nothing.
      {R"({"generation":1,"adBlockerHandOff":{"moment":"installed","extension":{"id":"i","name":"A"},"tamselBlockerOn":true}})",
       "Tamsel already blocks ads",
       "Switching turns off A. You can turn it back on in Settings.",
       {"Keep both", "Use Tamsel"},
       Action::useTamsel},
      {R"({"generation":1,"extensionName":"X","uninstall":{},"adBlockerHandOff":{"moment":"installed","extension":{"id":"i","name":"A"},"tamselBlockerOn":true}})",
       "Tamsel already blocks ads",
       "Switching turns off A. You can turn it back on in Settings.",
       {"Keep both", "Use Tamsel"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    show(c.context);
    EXPECT_EQ(model().title(), c.title);
    EXPECT_EQ(model().description(), c.description);
    EXPECT_EQ(labels(), c.buttons);
    EXPECT_EQ(model().defaultAction(), c.fallback);
    // What the panel shows is what the model says.
    EXPECT_EQ(prompt->label("title")->stringValue(), c.title);
    auto description = prompt->label("description");
    EXPECT_EQ(description ? std::optional<std::string>(description->stringValue()) : std::nullopt, c.description);
    std::vector<std::string> shown;
    for (const auto& row : prompt->rows())
      if (row->textAlignment() == ui::TextAlignment::center) shown.push_back(row->label());
    EXPECT_EQ(shown, c.buttons);
    show("null");
  }
}

// The first character of a message is lowered whole, however long it is (a
// letter with thousands of marks): four times the character, not much more
// than four times the processor time from receiving it to the next picture.
TEST_F(PermissionPrompt, AFirstCharacterOfAnyLengthCostsTimeLinearInIt) {
  int shown = 0;
  auto receiveAndRender = [&](std::size_t marks) {
    return [&, marks] {
      std::string message = "E";
      for (std::size_t i = 0; i < marks; ++i) message += "\xCC\x81";
      message += " coute " + std::to_string(++shown);
      show(R"({"generation":)" + std::to_string(shown) + R"(,"message":")" + message + "\"}");
      render(false);
      EXPECT_EQ(model().title().substr(0, 24), "\"This site\" wants to e\xCC\x81");
      show("null");
    };
  };
  const auto times = testing_support::fastest_in_turns(receiveAndRender(5'000), receiveAndRender(20'000), 3);
  EXPECT_LT(times.ratio(), 8) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

TEST_F(PermissionPrompt, AnswersCarryTheGenerationTheChoiceAndTheTick) {
  show(R"({"generation":3,"requestingName":"Example","message":"Use your camera","persistType":"remember"})");
  prompt->button("accept")->performClick();
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, true, false)});
  click(*prompt->button("remember"));
  window->makeFirstResponder(prompt);
  EXPECT_TRUE(model().remember.get());
  EXPECT_EQ(prompt->button("remember")->checked(), true);
  EXPECT_EQ(prompt->button("remember")->accessibilityValue(), ui::AccessibilityValue(true));
  prompt->button("reject")->performClick();
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, false, true)});

  // "Always allow" remembers whatever the tick says; answering changes nothing.
  show(R"({"generation":7,"requestingName":"Example","message":"Use your camera","persistType":"always-allow"})");
  EXPECT_FALSE(model().remember.get());
  EXPECT_EQ(prompt->button("remember"), nullptr);
  prompt->button("rememberAllow")->performClick();
  key(ui::keys::escape);
  EXPECT_EQ(answers(), (std::vector<NativeValue>{answer(7, true, true), answer(7, false, false)}));
  EXPECT_EQ(model().context.get()->generation, 7);

  // Escape on a hand-off keeps both only once the extension is installed.
  show(
      R"({"generation":8,"extensionName":"A","adBlockerHandOff":{"moment":"installed","extension":{"id":"i","name":"A"},"tamselBlockerOn":true}})");
  key(ui::keys::escape);
  prompt->button("useTamsel")->performClick();
  EXPECT_EQ(answers(), (std::vector<NativeValue>{handOff("keep-both"), handOff("use-tamsel")}));
  show(kHandOff);
  key(ui::keys::escape);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(6, false, false)});

  // "Add anyway" asks nothing of the host: the same extension's install
  // prompt takes over, and its answer is a prompt answer.
  prompt->button("addAnyway")->performClick();
  serve();
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  EXPECT_EQ(model().title(), "Add \"AdShield\" to Tamsel?");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Cancel", "Add to Tamsel"}));
  EXPECT_EQ(prompt->button("addAnyway"), nullptr);
  advance(0.5);  // the install question is new to the eye: its answers wait too
  prompt->button("accept")->performClick();
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(6, true, false)});

  // With no question nothing is sent.
  show("null");
  model().perform(Action::accept);
  model().cancel();
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
}

TEST_F(PermissionPrompt, LocalChoicesLastForOneQuestion) {
  show(kInstall);
  model().remember = true;
  model().toggleWarning(0);
  model().perform(Action::addAnyway);
  serve();
  // The same question again with new words keeps the choices.
  std::string changed = kInstall;
  changed.replace(changed.find("Display notifications"), 21, "Show notifications");
  show(changed);
  EXPECT_EQ(prompt->label("warning:1")->stringValue(), "Show notifications");
  EXPECT_TRUE(model().remember.get());
  EXPECT_TRUE(model().addingAnyway.get());
  EXPECT_EQ(model().expandedWarnings.get(), (std::set<std::int64_t>{0}));
  // A new generation resets them, and so does the context going away.
  std::string next = kInstall;
  next.replace(next.find("\"generation\":4"), 14, "\"generation\":9");
  show(next);
  EXPECT_FALSE(model().remember.get());
  EXPECT_FALSE(model().addingAnyway.get());
  EXPECT_TRUE(model().expandedWarnings->empty());
  model().remember = true;
  model().toggleWarning(1);
  show(R"("not a record")");
  EXPECT_FALSE(model().context.get());
  EXPECT_FALSE(model().remember.get());
  EXPECT_TRUE(model().expandedWarnings->empty());
  EXPECT_TRUE(prompt->panel()->isHidden());
}

TEST_F(PermissionPrompt, TheKeyboardWaitsHalfASecondAfterEachNewQuestion) {
  show(kSite, false);
  advance(0.45);
  key(ui::keys::returnKey);
  key(ui::keys::keypadEnter);
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  advance(0.06);
  keyEvent(ui::keys::returnKey, true);  // a held key does not answer
  key(ui::keys::space);                 // nothing selected: nothing
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, true, false)});
  // The arrow-selected button, with Space too.
  key(ui::keys::downArrow);
  key(ui::keys::downArrow);
  keyEvent(ui::keys::space, true);
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  key(ui::keys::space);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, false, false)});

  // Escape is never delayed; Return alone never deletes.
  represent();
  show(kDelete, false);
  key(ui::keys::escape);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(5, false, false)});
  advance(1);
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  key(ui::keys::upArrow);
  EXPECT_EQ(prompt->keyboardRow(), prompt->button("accept"));
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(5, true, false)});

  // "Add anyway" re-arms the guard; the focused button wins over the default.
  represent();
  show(kHandOff);
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{handOff("use-tamsel")});
  key(ui::keys::tab);
  ASSERT_EQ(focused(), prompt->button("addAnyway"));
  key(ui::keys::returnKey);
  serve();
  EXPECT_TRUE(model().addingAnyway.get());
  window->makeFirstResponder(prompt);
  key(ui::keys::tab);
  ASSERT_EQ(focused(), prompt->button("reject"));
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  advance(0.5);
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(6, false, false)});
}

// A page that times its question to land under the user's click gets no
// answer from it: a click on an answer waits out the keyboard's guard, which
// starts again when the question's words change under the same generation.
TEST_F(PermissionPrompt, ClicksOnTheAnswersWaitAsTheKeyboardDoes) {
  struct Case {
    const char* name;
    const char* context;
    const char* button;
    NativeValue sent;
  };
  const std::string extraAccess =
      R"({"generation":11,"extensionName":"Grammar Helper","requestsAdditionalPermissions":true})";
  for (const auto& c : {Case{"site", kSite, "accept", answer(3, true, false)},
                        Case{"site, refused", kSite, "reject", answer(3, false, false)},
                        Case{"extra access", extraAccess.c_str(), "accept", answer(11, true, false)},
                        Case{"deletion", kDelete, "accept", answer(5, true, false)},
                        Case{"hand-off", kHandOff, "useTamsel", handOff("use-tamsel")}}) {
    SCOPED_TRACE(c.name);
    represent();
    show(c.context, false);
    ASSERT_TRUE(prompt->button(c.button));
    click(*prompt->button(c.button));  // the moment it appears, the prompt still fading in
    prompt->button(c.button)->accessibilityPerformPress();
    EXPECT_EQ(answers(), std::vector<NativeValue>{});
    advance(0.45);
    click(*prompt->button(c.button));
    EXPECT_EQ(answers(), std::vector<NativeValue>{});
    advance(0.06);
    click(*prompt->button(c.button));
    EXPECT_EQ(answers(), std::vector<NativeValue>{c.sent});
  }

  // The same generation with other words is a new question to the eye.
  represent();
  show(R"({"generation":3,"requestingName":"Example","message":"Show notifications"})");
  click(*prompt->button("accept"));
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, true, false)});
  show(R"({"generation":3,"requestingName":"Example","message":"Use your camera"})", false);
  click(*prompt->button("accept"));
  key(ui::keys::returnKey);
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
  advance(0.5);
  click(*prompt->button("accept"));
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, true, false)});
  // What nothing shows (the page's address) changes freely.
  show(R"({"generation":3,"requestingName":"Example","message":"Use your camera","pageUrl":"https://a.test/"})", false);
  click(*prompt->button("accept"));
  EXPECT_EQ(answers(), std::vector<NativeValue>{answer(3, true, false)});

  // What is no answer (the tick, a warning) takes a click at once.
  show(R"({"generation":12,"requestingName":"Example","message":"Use your camera","persistType":"remember"})", false);
  click(*prompt->button("remember"));
  EXPECT_TRUE(model().remember.get());
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
}

TEST_F(PermissionPrompt, TabWalksTogglesButtonsAndTheTickInALoop) {
  show(kInstall);
  // Only warnings with details have a toggle.
  EXPECT_FALSE(prompt->button("warning-1"));
  EXPECT_EQ(walk(4), buttons({"warning-0", "reject", "accept", "warning-0"}));
  EXPECT_EQ(walk(3, ui::modifierShift), buttons({"accept", "reject", "warning-0"}));
  // Space on the focused toggle opens it.
  key(ui::keys::space);
  serve();
  EXPECT_EQ(model().expandedWarnings.get(), (std::set<std::int64_t>{0}));
  EXPECT_EQ(answers(), std::vector<NativeValue>{});

  show(kSite);
  window->makeFirstResponder(prompt);
  EXPECT_EQ(walk(4), buttons({"accept", "reject", "remember", "accept"}));
  EXPECT_EQ(walk(1, ui::modifierShift), buttons({"remember"}));
  key(ui::keys::space);
  serve();
  EXPECT_TRUE(model().remember.get());
  EXPECT_EQ(prompt->button("remember")->accessibilityRole(), "AXCheckBox");
  EXPECT_EQ(answers(), std::vector<NativeValue>{});
}

TEST_F(PermissionPrompt, SitePanelPlacesIconsTitleButtonsAndTick) {
  show(kSite);
  EXPECT_EQ(prompt->panel()->frame().width(), 320);
  for (int i = 0; i < 3; ++i) {
    auto icon = prompt->image("kind:" + std::to_string(i));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->frame(), (ui::Rect{92.0 + 56 * i, 24, 24, 24})) << i;
    EXPECT_EQ(light(icon->contentTintColor()), light(tamselMuted()));
  }
  EXPECT_EQ(prompt->image("kind:0")->image(), NativeIcons::image(nativePermissionIcon("camera")));
  auto title = prompt->label("title");
  EXPECT_EQ(title->frame().minY(), 84);
  EXPECT_EQ(title->frame().minX(), 16);
  EXPECT_EQ(title->frame().width(), 288);
  double y = title->frame().maxY() + 20;
  for (const char* key : {"accept", "reject"}) {
    EXPECT_EQ(prompt->button(key)->frame(), (ui::Rect{16, y, 288, 36})) << key;
    y += 44;
  }
  EXPECT_EQ(prompt->button("remember")->frame(), (ui::Rect{16, y + 4, 288, 28}));
  EXPECT_EQ(prompt->contentHeight(), y + 4 + 28 + 24);

  // Without kinds the title starts at the top margin.
  show(R"({"generation":4,"requestingName":"Example","message":"Use your camera"})");
  EXPECT_EQ(prompt->label("title")->frame().minY(), 24);
  EXPECT_EQ(prompt->image("kind:0"), nullptr);
  auto d = dump();
  EXPECT_EQ(d["role"], "AXGroup");
  EXPECT_EQ(d["label"], "Permission request");
  EXPECT_EQ(d["subviews"][0]["class"], "NativeMenuPanel");
  EXPECT_EQ(d["subviews"][0]["frame"],
            nlohmann::json::array({160, (560 - prompt->contentHeight()) / 2, 320, prompt->contentHeight()}));
}

TEST_F(PermissionPrompt, ExtensionHeadersAndTheButtonRow) {
  // The install prompt: logo, arrow and the icon once it has arrived.
  show(R"({"generation":1,"extensionName":"X","extensionIconUrl":"slow.png"})");
  EXPECT_EQ(prompt->panel()->frame().width(), 448);
  EXPECT_EQ(prompt->image("leading")->frame(), (ui::Rect{24, 32, 40, 40}));
  EXPECT_EQ(prompt->image("leading")->image(), NativeIcons::image("tamsel"));
  EXPECT_EQ(prompt->image("arrow")->frame(), (ui::Rect{72, 42, 20, 20}));
  EXPECT_EQ(prompt->image("extension")->frame(), (ui::Rect{100, 32, 40, 40}));
  EXPECT_EQ(prompt->image("extension")->image(), nullptr);
  EXPECT_EQ(prompt->label("title")->frame().minY(), 88);
  show(R"({"generation":1,"extensionName":"X","extensionIconUrl":"icon.png"})");
  auto icon = prompt->image("extension")->image();
  ASSERT_TRUE(icon);
  EXPECT_LE(std::max(icon->size().width, icon->size().height), 80);
  // Without an icon URL, the logo alone.
  show(R"({"generation":2,"extensionName":"X"})");
  EXPECT_TRUE(prompt->image("leading"));
  EXPECT_EQ(prompt->image("arrow"), nullptr);
  EXPECT_EQ(prompt->image("extension"), nullptr);
  // More access: the extension's icon alone, at the left margin.
  show(R"({"generation":3,"extensionName":"X","extensionIconUrl":"icon.png","requestsAdditionalPermissions":true})");
  EXPECT_EQ(prompt->image("leading"), nullptr);
  EXPECT_EQ(prompt->image("extension")->frame(), (ui::Rect{24, 32, 40, 40}));
  // Unsupported: the orange alert; its lone "OK" is primary and 70 wide.
  show(R"({"generation":4,"extensionName":"X","unsupported":true})");
  EXPECT_EQ(prompt->image("leading")->image(), NativeIcons::image("alert-triangle"));
  EXPECT_EQ(light(prompt->image("leading")->contentTintColor()), light(ui::Color::systemOrange()));
  EXPECT_EQ(prompt->button("reject")->frame().width(), 70);
  EXPECT_EQ(prompt->button("reject")->frame().maxX(), 424);
  EXPECT_EQ(prompt->button("reject")->style().kind, NativeMenuRow::Style::Kind::filled);

  // Deletion: right-aligned, 8 apart, "Delete" filled red.
  show(kDelete);
  auto cancel = prompt->button("reject"), remove = prompt->button("accept");
  double cancelWidth = std::max(ui::measureText("Cancel", ui::Font::systemFont(13)).width + 28, 70.0);
  double deleteWidth = std::max(ui::measureText("Delete", ui::Font::systemFont(13)).width + 28, 70.0);
  EXPECT_EQ(remove->frame().maxX(), 424);
  EXPECT_DOUBLE_EQ(remove->frame().width(), deleteWidth);
  EXPECT_DOUBLE_EQ(cancel->frame().width(), cancelWidth);
  EXPECT_DOUBLE_EQ(remove->frame().minX() - cancel->frame().maxX(), 8);
  EXPECT_EQ(remove->style().kind, NativeMenuRow::Style::Kind::filled);
  EXPECT_EQ(light(remove->style().background), light(ui::Color::systemRed()));
  EXPECT_EQ(cancel->style().kind, NativeMenuRow::Style::Kind::standard);
  EXPECT_EQ(cancel->layer()->borderWidth(), 1);
  EXPECT_EQ(cancel->layer()->cornerRadius(), 18);
  EXPECT_EQ(prompt->image("leading"), nullptr);
  // A hand-off has no header.
  show(kHandOff);
  EXPECT_EQ(prompt->label("title")->frame().minY(), 32);
}

TEST_F(PermissionPrompt, AClickOnAWarningsTextTogglesItsDetails) {
  show(kInstall);
  auto warning = prompt->label("warning:0");
  auto toggle = prompt->button("warning-0");
  EXPECT_EQ(warning->stringValue(), "▸ Read and change all your data on all websites");
  EXPECT_EQ(prompt->label("warning:1")->stringValue(), "Display notifications");
  EXPECT_EQ(toggle->frame().minX(), 24);
  EXPECT_EQ(toggle->frame().minY(), warning->frame().minY() - 2);
  EXPECT_EQ(toggle->frame().height(), warning->frame().height() + 4);
  EXPECT_EQ(toggle->accessibilityLabel(), "Read and change all your data on all websites");
  EXPECT_FALSE(toggle->isAccessibilityExpanded());
  const auto& order = prompt->content()->subviews();
  EXPECT_LT(std::find(order.begin(), order.end(), toggle), std::find(order.begin(), order.end(), warning));

  click(*warning);
  EXPECT_EQ(prompt->label("warning:0")->stringValue(), "▾ Read and change all your data on all websites");
  EXPECT_TRUE(toggle->isAccessibilityExpanded());
  ASSERT_TRUE(prompt->label("detail:0:1"));
  EXPECT_EQ(prompt->label("detail:0:0")->stringValue(), "• example.com");
  EXPECT_EQ(prompt->label("detail:0:0")->frame().minX(), 52);
  EXPECT_EQ(prompt->label("detail:0:0")->frame().minY(), warning->frame().maxY() + 3);
  double second = prompt->label("warning:1")->frame().minY();
  EXPECT_EQ(second, prompt->label("detail:0:1")->frame().maxY() + 2);
  // The views are the same ones, rebuilt in place.
  EXPECT_EQ(prompt->label("warning:0"), warning);
  click(*warning);
  EXPECT_EQ(prompt->label("detail:0:0"), nullptr);
  EXPECT_EQ(warning->stringValue(), "▸ Read and change all your data on all websites");
}

TEST_F(PermissionPrompt, AShortSurfaceScrollsItsPanel) {
  show(kInstall);
  model().toggleWarning(0);
  serve();
  double full = prompt->contentHeight();
  EXPECT_FALSE(prompt->scroll()->isVerticalScrollerVisible());
  EXPECT_EQ(prompt->panel()->frame().height(), full);
  window->setFrame({{0, 0}, {640, full}});
  prompt->setFrameSize({640, full});
  serve();
  EXPECT_EQ(prompt->panel()->frame(), (ui::Rect{96, 16, 448, full - 32}));
  EXPECT_EQ(prompt->scroll()->frame(), (ui::Rect{1, 1, 446, full - 34}));
  EXPECT_EQ(prompt->content()->frame(), (ui::Rect{0, 0, 446, full}));
  EXPECT_TRUE(prompt->scroll()->isVerticalScrollerVisible());
  // Narrow: the panel gives way to its margins, never below 1 point.
  prompt->setFrameSize({300, full});
  serve();
  EXPECT_EQ(prompt->panel()->frame().width(), 268);
  EXPECT_EQ(prompt->label("title")->frame().width(), 268 - 48);
  prompt->setFrameSize({20, full});
  serve();
  EXPECT_EQ(prompt->panel()->frame().width(), 1);
}

TEST_F(PermissionPrompt, AZeroWidthSurfaceSettles) {
  show(kInstall);
  prompt->setFrameSize({300, 400});
  prompt->layoutSubtreeIfNeeded();
  EXPECT_EQ(prompt->panel()->frame().width(), 268);
  // No width: the panel takes its full width in the pass and in layout alike.
  prompt->setFrameSize({0, 400});
  int passes = 0;
  while (prompt->needsLayout() && passes < 5) {
    prompt->layoutSubtreeIfNeeded();
    ++passes;
  }
  EXPECT_FALSE(prompt->needsLayout());
  EXPECT_LE(passes, 2);
  EXPECT_EQ(prompt->panel()->frame().width(), 448);
  EXPECT_EQ(prompt->label("title")->frame().width(), 400);
}

TEST_F(PermissionPrompt, TheScrimTakesEveryClickInside) {
  show(kSite);
  // The surface is the window's content view: points are the window's.
  EXPECT_EQ(prompt->hitTest({5, 5}), prompt);
  EXPECT_EQ(prompt->hitTest({700, 5}), nullptr);
  // A point on a button reaches it; a point on a label what lies under it.
  auto accept = prompt->button("accept");
  EXPECT_EQ(prompt->hitTest(accept->convertPointTo({10, 10}, nullptr)), accept);
  auto title = prompt->label("title");
  auto under = prompt->hitTest(title->convertPointTo({5, 5}, nullptr));
  EXPECT_TRUE(under);
  EXPECT_NE(under, title);
}

TEST_F(PermissionPrompt, TheFadeRunsOncePerPromptAndNeverWithReducedMotion) {
  show(kSite, false);
  auto fade = std::dynamic_pointer_cast<const ui::BasicAnimation>(prompt->layer()->animation("appear"));
  ASSERT_TRUE(fade);
  EXPECT_EQ(fade->keyPath, "opacity");
  EXPECT_EQ(fade->duration, 0.12);
  advance(1);
  EXPECT_EQ(prompt->layer()->animation("appear"), nullptr);
  // A new question while one shows rebuilds in place.
  show(kInstall, false);
  EXPECT_EQ(prompt->layer()->animation("appear"), nullptr);
  show("null");
  show(kSite, false);
  EXPECT_TRUE(prompt->layer()->animation("appear"));
  controller->setPresented(false);
  EXPECT_EQ(prompt->layer()->animation("appear"), nullptr);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  present();
  show(kSite, false);
  EXPECT_FALSE(prompt->panel()->isHidden());
  EXPECT_EQ(prompt->layer()->animation("appear"), nullptr);
}

TEST_F(PermissionPrompt, ReloadStateCarriesTheChoicesOfOneQuestion) {
  EXPECT_EQ(prompt->reloadState(), json(R"({"generation":-1,"remember":false,"addingAnyway":false,"expanded":[]})"));
  show(kInstall);
  prompt->restoreReloadState(
      json(R"({"generation":4,"remember":true,"addingAnyway":1,"expanded":[2,0.7,"x",1e300,-0.5]})"));
  EXPECT_TRUE(model().remember.get());
  EXPECT_FALSE(model().addingAnyway.get());
  EXPECT_EQ(model().expandedWarnings.get(), (std::set<std::int64_t>{0, 2}));
  EXPECT_TRUE(prompt->label("detail:0:0"));
  EXPECT_EQ(prompt->reloadState(), json(R"({"generation":4,"remember":true,"addingAnyway":false,"expanded":[0,2]})"));
  // Another question's state, or the state of no prompt, changes nothing.
  for (const char* other : {R"({"generation":5,"remember":false,"expanded":[]})",
                            R"({"generation":-1,"remember":false,"addingAnyway":false,"expanded":[]})",
                            R"({"remember":false,"expanded":[]})"}) {
    prompt->restoreReloadState(json(other));
    EXPECT_TRUE(model().remember.get()) << other;
    EXPECT_EQ(model().expandedWarnings.get(), (std::set<std::int64_t>{0, 2})) << other;
  }

  // A reloaded surface gets the snapshot back from the bridge and then its choices.
  auto saved = controller->exportReloadState();
  ASSERT_TRUE(saved.ok());
  controller->close();
  prompt = open<NativeRoute_ui_permissions_dialog>("/ui/permissions-dialog", {640, 560});
  ASSERT_TRUE(controller->restoreReloadState(*saved).ok());
  present();
  ASSERT_TRUE(model().context.get());
  EXPECT_TRUE(model().remember.get());
  EXPECT_EQ(model().expandedWarnings.get(), (std::set<std::int64_t>{0, 2}));
}

TEST_F(PermissionPrompt, RendersTheSitePrompt) {
  show(kSite);
  click(*prompt->button("remember"));
  advance(1);
  expectGoldens("permissions-site");
}

TEST_F(PermissionPrompt, RendersTheInstallPromptWithAnOpenWarning) {
  show(kInstall);
  model().toggleWarning(0);
  serve();
  advance(1);
  expectGoldens("permissions-install");
}

TEST_F(PermissionPrompt, RendersTheDeletionPrompt) {
  show(R"({"generation":5,"extensionName":"Grammar Helper","extensionIconUrl":"icon.png",
    "uninstall":{"triggeringExtensionName":"Tidy Tabs"}})");
  expectGoldens("permissions-delete");
}

TEST_F(PermissionPrompt, RendersTheHandOffPrompt) {
  show(kHandOff);
  expectGoldens("permissions-hand-off");
}

}  // namespace
}  // namespace tamsel_ui
