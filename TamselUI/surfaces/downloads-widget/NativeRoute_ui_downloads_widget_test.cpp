#include "TamselUI/surfaces/downloads-widget/NativeRoute_ui_downloads_widget.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/pasteboard.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

// One download as the host sends it; `extra` holds further members.
std::string item(const std::string& id, const std::string& status, double total, const std::string& extra = "") {
  return R"({"downloadId":")" + id + R"(","filename":")" + id + R"(.pdf","status":")" + status + R"(","totalBytes":)" +
         std::to_string(static_cast<long long>(total)) + R"(,"savePath":"/Users/me/)" + id + R"( copy.pdf")" + extra +
         "}";
}

std::string widget(const std::vector<std::string>& items, const std::string& extra = "") {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
  return R"({"downloads":[)" + list + "]" + extra + "}";
}

NativeDownloadWidgetItem decoded(const std::string& text) { return *decodePayloadText<NativeDownloadWidgetItem>(text); }

const NativeValue kDismiss =
    json(R"({"domain":"ui","action":"nativeComponentInteraction","payload":{"kind":"dismiss"}})");

NativeValue widgetAction(const std::string& id, const std::string& action) {
  return json(R"({"domain":"downloads","action":"widgetAction","payload":{"id":")" + id + R"(","action":")" + action +
              R"("}})");
}

struct DownloadsPopover : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_downloads_widget> popover;

  void SetUp() override {
    SurfaceTest::SetUp();
    images["icon:d1"] = testing::pngOf(64, 64, 0xFF2060C0);
    images["icon:d3"] = testing::pngOf(64, 64, 0xFF20C060);
    popover = open<NativeRoute_ui_downloads_widget>("/ui/downloads-widget", {300, 300});
    ASSERT_TRUE(popover);
  }
  void show(const std::string& body) { state("downloads.widget", "w1", body); }

  std::shared_ptr<ui::ImageView> icon(const std::string& id) {
    return std::dynamic_pointer_cast<ui::ImageView>(popover->rowView(id)->subviews().at(0));
  }
  std::shared_ptr<ui::Layer> fill(const std::string& id) { return popover->rowView(id)->layer()->sublayers().at(0); }
  // A point of a row, in window coordinates.
  ui::Point at(const std::string& id, double x, double y) {
    return popover->rowView(id)->convertPointTo({x, y}, nullptr);
  }
  void mouse(ui::EventType type, ui::Point p) { window->sendEvent(ui::Event::mouse(type, p, window, 1)); }
  // The commands sent since the last take, without the presses the base reports.
  std::vector<NativeValue> acted() {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["payload"]["kind"].string() != "press") out.push_back(c);
    return out;
  }
  ui::Size reported() {
    ui::Size size;
    for (const auto& c : commands())
      if (c["action"].string() == "setComponentSize")
        size = {*c["payload"]["width"].number(), *c["payload"]["height"].number()};
    return size;
  }
};

TEST_F(DownloadsPopover, EachContentStateHasItsSize) {
  present();
  EXPECT_EQ(commands().front(), json(R"({"domain":"downloads","action":"refreshWidget","payload":{}})"));
  EXPECT_EQ(reported(), (ui::Size{300, 163}));
  EXPECT_FALSE(popover->spinner()->isHidden());
  EXPECT_EQ(popover->placeholder()->stringValue(), "Loading...");
  EXPECT_EQ(popover->placeholder()->frame(), (ui::Rect{12, 68, 256, 16}));
  EXPECT_TRUE(popover->clearRow()->isHidden());
  EXPECT_EQ(popover->keyboardViews(), std::vector<std::shared_ptr<ui::View>>{popover->allRow()});
  EXPECT_EQ(popover->rows(), std::vector<std::shared_ptr<NativeMenuRow>>{popover->allRow()});
  EXPECT_EQ(popover->accessibilityLabel(), "Downloads");
  EXPECT_EQ(popover->panel()->accessibilityRole(), "AXGroup");

  struct Case {
    std::string body;
    double height;
  } cases[] = {
      {widget({}), 159},
      {widget({item("d1", "completed", 2048)}), 153},
      {widget({item("d1", "downloading", 2048)}), 163},
      {widget({}, R"(,"error":"Could not load")"), 191},
      {widget({item("d1", "completed", 2048), item("d2", "failed", 0)}, R"(,"error":"Stale")"), 227},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    show(c.body);
    EXPECT_EQ(reported(), (ui::Size{300, c.height}));
    EXPECT_EQ(popover->panel()->frame(), (ui::Rect{10, 8, 280, c.height - 20}));
    EXPECT_EQ(popover->allRow()->frame().maxY(), c.height - 28);
    EXPECT_TRUE(popover->spinner()->isHidden());
  }
  // The error row sits under the list.
  EXPECT_EQ(popover->retryRow()->frame(), (ui::Rect{8, 124, 264, 32}));
  EXPECT_EQ(popover->rowView("d2")->frame(), (ui::Rect{8, 82, 264, 40}));
}

TEST_F(DownloadsPopover, StatusLinesAndSizesReadAsTheHostsNumbers) {
  struct Size {
    double bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},
               {-5, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KB"},
               {1536, "1.5 KB"},
               {1000000, "976.6 KB"},
               {1048575, "1024 KB"},
               {1048576, "1 MB"},
               {1099511627776.0, "1 TB"},
               {1125899906842624.0, "1024 TB"},
               {1e300, "8388608 TB"},
               {std::numeric_limits<double>::infinity(), "8388608 TB"},
               {std::numeric_limits<double>::quiet_NaN(), "0 B"}};
  for (const auto& s : sizes) EXPECT_EQ(NativeRoute_ui_downloads_widget::fileSize(s.bytes), s.text) << s.bytes;

  struct Status {
    std::string item;
    const char* text;
  } lines[] = {
      {item("d", "downloading", 10485760, R"(,"receivedBytes":1536,"progress":15)"), "1.5 KB of 10 MB (15%)"},
      {item("d", "downloading", 100, R"(,"receivedBytes":10,"progress":12.5)"), "10 B of 100 B (13%)"},
      {item("d", "downloading", 100, R"(,"receivedBytes":10,"progress":-1)"), "10 B of 100 B"},
      {item("d", "downloading", 100), "0 B of 100 B"},
      {item("d", "downloading", 100, R"(,"progress":1e30)"), "0 B of 100 B (9223372036854775807%)"},
      {item("d", "downloading", 0, R"(,"receivedBytes":2048)"), "2 KB Downloading..."},
      {item("d", "completed", 3072), "3 KB"},
      {item("d", "completed", 0), ""},
      {item("d", "failed", 0, R"(,"error":"Network")"), "Failed (Network)"},
      {item("d", "failed", 0), "Failed"},
      {item("d", "cancelled", 0, R"(,"error":"Download cancelled")"), "Cancelled"},
      {item("d", "interrupted", 0), "Cancelled"},
      {item("d", "interrupted", 0, R"(,"error":"Disk full")"), "Cancelled (Disk full)"},
  };
  for (const auto& l : lines) EXPECT_EQ(NativeRoute_ui_downloads_widget::statusText(decoded(l.item)), l.text) << l.item;

  // The row carries its line as help, and its label by whether it opens.
  present();
  show(widget({item("d1", "completed", 1536), item("d2", "failed", 0, R"(,"error":"Network")")}));
  EXPECT_EQ(popover->rowView("d1")->accessibilityLabel(), "Open d1.pdf");
  EXPECT_EQ(popover->rowView("d1")->accessibilityRole(), "AXButton");
  EXPECT_EQ(popover->rowView("d1")->accessibilityHelp(), "1.5 KB");
  EXPECT_EQ(popover->rowView("d2")->accessibilityLabel(), "d2.pdf");
  EXPECT_EQ(popover->rowView("d2")->accessibilityRole(), "AXGroup");
  EXPECT_EQ(popover->rowView("d2")->accessibilityHelp(), "Failed (Network)");
  show(widget({}));
  EXPECT_EQ(popover->placeholder()->stringValue(), "No recent downloads");
}

TEST_F(DownloadsPopover, ActionsSendTheirCommandsAndCloseButForCancelAndRetry) {
  present();
  show(widget({item("d1", "completed", 10), item("d2", "downloading", 10)}, R"(,"error":"Try again")"));
  takeCommands();

  mouse(ui::EventType::leftMouseDown, at("d1", 60, 20));
  mouse(ui::EventType::leftMouseUp, at("d1", 60, 20));
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d1", "open"), kDismiss}));
  popover->actionButton("d2")->performClick();
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d2", "cancel")}));
  EXPECT_EQ(popover->actionButton("d1")->accessibilityLabel(), "Show in Finder");
  EXPECT_EQ(popover->actionButton("d2")->accessibilityLabel(), "Cancel download");
  EXPECT_EQ(popover->actionButton("d2")->rowImage(), NativeIcons::image("player-stop-filled"));
  // A click on the button reaches the button, not the row.
  ui::Point button = at("d1", 264 - 16, 20);
  mouse(ui::EventType::leftMouseDown, button);
  mouse(ui::EventType::leftMouseUp, button);
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d1", "showInFinder"), kDismiss}));
  popover->clearRow()->performClick();
  popover->allRow()->performClick();
  EXPECT_EQ(acted(),
            (std::vector<NativeValue>{json(R"({"domain":"downloads","action":"clearWidget","payload":{}})"), kDismiss,
                                      json(R"({"domain":"downloads","action":"showAll","payload":{}})"), kDismiss}));
  EXPECT_EQ(popover->retryRow()->label(), "Try again");
  popover->retryRow()->performClick();
  EXPECT_EQ(acted(),
            (std::vector<NativeValue>{json(R"({"domain":"downloads","action":"refreshWidget","payload":{}})")}));

  EXPECT_TRUE(popover->rowView("d1")->accessibilityPerformPress());
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d1", "open"), kDismiss}));
  EXPECT_FALSE(popover->rowView("d2")->accessibilityPerformPress());
  EXPECT_TRUE(acted().empty());
}

TEST_F(DownloadsPopover, RowsShowTheirIconButtonAndBar) {
  present();
  show(widget({item("d1", "completed", 10, R"(,"fileIconUrl":"icon:d1")"), item("d2", "completed", 10),
               item("d3", "completed", 10, R"(,"fileAvailable":false,"fileIconUrl":"icon:d3")"),
               item("d4", "cancelled", 0)}));
  auto fetched = host.fetched();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"icon:d1", "icon:d3"}));
  takeCommands();
  ASSERT_TRUE(icon("d1")->image());
  EXPECT_EQ(icon("d1")->image()->size(), (ui::Size{48, 48}));  // fetched, decoded at 48 px
  EXPECT_FALSE(icon("d1")->contentTintColor());
  EXPECT_EQ(icon("d2")->image(), NativeIcons::image("file"));
  EXPECT_EQ(icon("d2")->contentTintColor()->cgColor(), tamselMuted().cgColor());
  for (const char* gone : {"d3", "d4"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(icon(gone)->image(), NativeIcons::image("x"));
    EXPECT_EQ(icon(gone)->contentTintColor()->cgColor(), ui::Color::systemRed().cgColor());
    EXPECT_TRUE(popover->actionButton(gone)->isHidden());
    EXPECT_FALSE(popover->rowView(gone)->acceptsFirstResponder());
  }
  // Only what opens takes the keyboard: d1, d2 and their buttons.
  EXPECT_EQ(popover->keyboardViews(), (std::vector<std::shared_ptr<ui::View>>{
                                          popover->clearRow(), popover->rowView("d1"), popover->actionButton("d1"),
                                          popover->rowView("d2"), popover->actionButton("d2"), popover->allRow()}));
  // A file that is gone neither opens nor drags.
  mouse(ui::EventType::leftMouseDown, at("d3", 60, 20));
  mouse(ui::EventType::leftMouseDragged, at("d3", 80, 20));
  mouse(ui::EventType::leftMouseUp, at("d3", 60, 20));
  EXPECT_FALSE(ui::Application::shared().currentDrag());
  EXPECT_TRUE(acted().empty());
  auto row = ui::dumpView(*popover->rowView("d1"));
  EXPECT_EQ(row["frame"], nlohmann::json::parse("[8, 40, 264, 40]"));
  EXPECT_EQ(row["subviews"][0]["frame"], nlohmann::json::parse("[8, 10, 20, 20]"));
  EXPECT_EQ(row["subviews"][1]["frame"], nlohmann::json::parse("[236, 8, 24, 24]"));
  EXPECT_EQ(row["layer"]["sublayers"][0]["hidden"], true);  // no bar on a finished download

  // A download that leaves the snapshot loses its row; the others keep theirs.
  auto kept = popover->rowView("d2");
  show(widget({item("d2", "completed", 10)}));
  EXPECT_FALSE(popover->rowView("d1"));
  EXPECT_EQ(popover->rowView("d2"), kept);
  EXPECT_EQ(popover->panel()->subviews().size(), 8u);
}

TEST_F(DownloadsPopover, TheBarMovesOverHalfASecondOnlyWhenItWasShowing) {
  present();
  const std::string running = R"(,"receivedBytes":40,"progress":40)";
  show(widget({item("d1", "completed", 100), item("d2", "downloading", 100, running)}));
  // First layout of each bar: at once.
  EXPECT_TRUE(fill("d2")->animationKeys().empty());
  EXPECT_EQ(fill("d2")->frame(), (ui::Rect{40, 39, 192 * 0.4, 6}));
  EXPECT_FALSE(fill("d2")->isHidden());
  EXPECT_EQ(fill("d2")->backgroundColor(), (ui::Rgba{96 / 255.0, 165 / 255.0, 250 / 255.0, 1}));

  show(widget({item("d1", "downloading", 100, running), item("d2", "downloading", 100, R"(,"progress":60)")}));
  auto moving = fill("d2")->animation("bounds");
  ASSERT_TRUE(moving);
  EXPECT_EQ(moving->duration, 0.5);
  EXPECT_EQ(moving->timingFunction, (ui::TimingFunction{0, 0, 0.2, 1}));
  EXPECT_EQ(fill("d2")->frame().width(), 192 * 0.6);
  // d1 has just started: its bar is placed at once.
  EXPECT_TRUE(fill("d1")->animationKeys().empty());
  advance(0.6);
  EXPECT_TRUE(fill("d2")->animationKeys().empty());

  // Without a size the bar is full and pulses; motion reduced, it does not.
  show(widget(
      {item("d2", "downloading", 0, R"(,"receivedBytes":5)"), item("d3", "downloading", 100, R"(,"progress":-1)")}));
  advance(0.6);  // d2's move to a full bar
  for (const char* id : {"d2", "d3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fill(id)->frame().width(), 192);
    EXPECT_EQ(fill(id)->animationKeys(), std::vector<std::string>{"pulse"});
    auto pulse = std::dynamic_pointer_cast<const ui::BasicAnimation>(fill(id)->animation("pulse"));
    ASSERT_TRUE(pulse);
    EXPECT_EQ(pulse->keyPath, "opacity");
    EXPECT_EQ(pulse->fromValue, ui::Value(0.45));
    EXPECT_EQ(pulse->toValue, ui::Value(1.0));
    EXPECT_TRUE(pulse->autoreverses);
    EXPECT_EQ(pulse->repeatCount, ui::Animation::infinity);
  }
  auto first = fill("d2")->animation("pulse");
  show(widget({item("d2", "downloading", 0, R"(,"receivedBytes":9)")}));
  EXPECT_EQ(fill("d2")->animation("pulse"), first);  // kept, not restarted
  show(widget({item("d2", "downloading", 100, R"(,"progress":10)")}));
  EXPECT_FALSE(fill("d2")->animation("pulse"));
  advance(0.6);

  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  show(widget({item("d2", "downloading", 0)}));
  EXPECT_TRUE(fill("d2")->animationKeys().empty());  // the move to a full bar jumps too
  EXPECT_EQ(fill("d2")->frame().width(), 192);
}

TEST_F(DownloadsPopover, ArrowsWalkTheOpenableRowsAndButtonsAroundTheLoop) {
  present();
  ASSERT_TRUE(controller->focus());
  // Before any snapshot only "See all downloads" is reached.
  key(ui::keys::downArrow);
  EXPECT_EQ(window->firstResponder(), popover->allRow());
  show(widget({item("d1", "completed", 10), item("d2", "failed", 0), item("d3", "downloading", 10)}));
  window->makeFirstResponder(popover);
  key(ui::keys::upArrow);
  EXPECT_EQ(window->firstResponder(), popover->allRow());
  EXPECT_TRUE(popover->allRow()->menuHighlighted());
  key(ui::keys::downArrow);
  EXPECT_EQ(window->firstResponder(), popover->clearRow());
  EXPECT_TRUE(popover->clearRow()->menuHighlighted());
  EXPECT_FALSE(popover->allRow()->menuHighlighted());
  key(ui::keys::downArrow);
  EXPECT_EQ(window->firstResponder(), popover->rowView("d1"));
  EXPECT_FALSE(popover->clearRow()->menuHighlighted());
  takeCommands();
  key(ui::keys::returnKey);
  key(ui::keys::space, " ");
  EXPECT_EQ(acted(),
            (std::vector<NativeValue>{widgetAction("d1", "open"), kDismiss, widgetAction("d1", "open"), kDismiss}));
  key(ui::keys::downArrow);
  EXPECT_EQ(window->firstResponder(), popover->actionButton("d1"));
  key(ui::keys::space, " ");  // the button's, not its row's
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d1", "showInFinder"), kDismiss}));
  key(ui::keys::downArrow);  // d2 is broken: skipped
  EXPECT_EQ(window->firstResponder(), popover->actionButton("d3"));
  key(ui::keys::space, " ");
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d3", "cancel")}));
  key(ui::keys::upArrow);
  key(ui::keys::upArrow);
  EXPECT_EQ(window->firstResponder(), popover->rowView("d1"));

  // Tab follows the same loop, wrapping from the last entry to the first.
  std::vector<std::shared_ptr<ui::Responder>> tabbed;
  for (int i = 0; i < 5; ++i) {
    key(ui::keys::tab);
    tabbed.push_back(window->firstResponder());
  }
  EXPECT_EQ(tabbed, (std::vector<std::shared_ptr<ui::Responder>>{popover->actionButton("d1"),
                                                                 popover->actionButton("d3"), popover->allRow(),
                                                                 popover->clearRow(), popover->rowView("d1")}));
}

TEST_F(DownloadsPopover, AFinishedFileDragsOutAsACopyOfItsFileURL) {
  present();
  show(widget({item("d1", "completed", 10, R"(,"fileIconUrl":"icon:d1")")}));
  takeCommands();
  mouse(ui::EventType::leftMouseDown, at("d1", 60, 20));
  mouse(ui::EventType::leftMouseDragged, at("d1", 62, 20));
  mouse(ui::EventType::leftMouseDragged, at("d1", 63, 20));  // 3 points: still a click
  EXPECT_FALSE(ui::Application::shared().currentDrag());
  mouse(ui::EventType::leftMouseUp, at("d1", 63, 20));
  EXPECT_EQ(acted(), (std::vector<NativeValue>{widgetAction("d1", "open"), kDismiss}));

  mouse(ui::EventType::leftMouseDown, at("d1", 60, 20));
  mouse(ui::EventType::leftMouseDragged, at("d1", 64, 20));
  auto session = ui::Application::shared().currentDrag();
  ASSERT_TRUE(session);
  mouse(ui::EventType::leftMouseDragged, at("d1", 90, 20));
  EXPECT_EQ(ui::Application::shared().currentDrag(), session);  // one drag per press
  ASSERT_EQ(session->items().size(), 1u);
  const auto& dragged = session->items().front();
  EXPECT_EQ(dragged.item->types(), std::vector<std::string>{ui::pasteboardType::fileURL});
  EXPECT_EQ(dragged.item->string(ui::pasteboardType::fileURL), "file:///Users/me/d1%20copy.pdf");
  EXPECT_EQ(dragged.draggingFrame, (ui::Rect{4, 4, 32, 32}));
  EXPECT_EQ(dragged.image, icon("d1")->image());
  mouse(ui::EventType::leftMouseUp, at("d1", 90, 20));
  EXPECT_TRUE(acted().empty());  // the release of a drag opens nothing

  // The source offers a copy only, so a destination asking to move gets nothing.
  struct Destination : ui::testing::Flipped {
    using Flipped::Flipped;
    uint32_t draggingEntered(const ui::DraggingInfo& info) override {
      mask = info.sourceOperationMask;
      return ui::dragOperationCopy;
    }
    bool performDragOperation(const ui::DraggingInfo&) override { return true; }
    uint32_t mask = 0;
  };
  auto target = std::make_shared<Destination>(ui::Rect{0, 240, 300, 40});
  target->registerForDraggedTypes({ui::pasteboardType::fileURL});
  controller->view()->addSubview(target);
  session->moveTo(window, target->convertPointTo({10, 10}, nullptr));
  EXPECT_EQ(target->mask, ui::dragOperationCopy);
  EXPECT_EQ(session->drop(), ui::dragOperationCopy);
}

TEST_F(DownloadsPopover, ABurstOfSnapshotsIsOneRefreshAndNothingAfterDismissal) {
  present();
  takeCommands();
  host.state("downloads.widget", "w1", widget({item("d1", "completed", 10)}));
  host.state("downloads.widget", "w1", widget({item("d1", "completed", 10), item("d2", "completed", 10)}));
  serve();
  EXPECT_EQ(commands(), std::vector<NativeValue>{json(
                            R"({"domain":"ui","action":"setComponentSize","payload":{"width":300,"height":195}})")});
  controller->setPresented(false);
  EXPECT_FALSE(popover->rowView("d1"));
  EXPECT_EQ(popover->panel()->subviews().size(), 7u);
  // Presented again, rows are made anew from the model's snapshot.
  present();
  EXPECT_TRUE(popover->rowView("d2"));
}

TEST_F(DownloadsPopover, LooksInLightAndDark) {
  present();
  advance(0.25);  // past the spinner's reveal, a quarter turn in
  expectGoldens("downloads-loading");
  show(widget({}, R"(,"error":"Downloads could not be loaded")"));
  expectGoldens("downloads-empty-error");
  show(widget({item("d1", "downloading", 10485760, R"(,"receivedBytes":1572864,"progress":15)"),
               item("d2", "downloading", 0, R"(,"receivedBytes":524288)"),
               item("d3", "completed", 2048, R"(,"fileIconUrl":"icon:d1")"),
               item("d4", "failed", 0, R"(,"error":"Network")")}));
  expectGoldens("downloads-list");
}

}  // namespace
}  // namespace tamsel_ui
