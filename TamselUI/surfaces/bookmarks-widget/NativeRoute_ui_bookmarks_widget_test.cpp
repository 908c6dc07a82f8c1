#include "TamselUI/surfaces/bookmarks-widget/NativeRoute_ui_bookmarks_widget.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Item {
  const char* id;
  const char* name;
  const char* url;  // null: a folder
};

// Ten items; the page URLs sort in another order than the rows.
constexpr Item kItems[] = {
    {"f0", "Archive", nullptr},
    {"b1", "Beta", "https://e.example/"},
    {"b2", "Bob", "https://a.example/"},
    {"b3", "Books", "https://d.example/"},
    {"f4", "Code", nullptr},
    {"b5", "Docs", "https://c.example/"},
    {"b6", "Email", "https://b.example/"},
    {"b7", "Feeds", "https://f.example/"},
    {"b8", "Games", "https://g.example/"},
    {"b9", "Home", "https://h.example/"},
};

std::string folderBody(std::size_t count = std::size(kItems), const std::string& extra = "",
                       const std::string& folderId = "bar") {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = kItems[i];
    if (!items.empty()) items += ",";
    items += R"({"id":")" + std::string(item.id) + R"(","name":")" + item.name + R"(","type":")" +
             (item.url ? "url" : "folder") + "\"" + (item.url ? R"(,"url":")" + std::string(item.url) + "\"" : "") +
             "}";
  }
  return R"({"folder":{"folderId":")" + folderId + R"(","parentFolderId":"root","firstIndex":2,"depth":1,"items":[)" +
         items + "]" + extra + "}}";
}

std::string record(const std::string& profile = "p1", const std::string& id = "b2") {
  return R"({"profileId":")" + profile + R"(","bookmarkId":")" + id +
         R"(","sourceFolderId":"bar","sourceIndex":4,"sourceComponent":"widget","bookmarkType":"url"})";
}

// A source from elsewhere that allows every operation.
struct OtherApp : ui::DraggingSource {
  uint32_t sourceOperationMask(const ui::DraggingSession&, bool) override { return ui::dragOperationEvery; }
};

struct BookmarksWidget : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_bookmarks_widget> widget;

  void SetUp() override {
    SurfaceTest::SetUp();
    widget = open<NativeRoute_ui_bookmarks_widget>("/ui/bookmarks-widget", {300, 200});
    ASSERT_TRUE(widget);
  }

  void show(const std::string& body = folderBody()) {
    host.state("ui.bookmarkWidget", "w1:l1", body);
    queue.runUntilIdle();
    window->layoutIfNeeded();
  }
  // Presents and shows the folder; favicon queries fail ("no answer").
  void presentWith(const std::string& body = folderBody()) {
    present();
    state("ui.bookmarkWidget", "w1:l1", body);
  }
  std::shared_ptr<NativeBookmarkRow> row(const std::string& id) { return widget->rowViews().at(id); }
  // A point of a row, in window coordinates.
  ui::Point at(const std::string& id, double x, double y) { return row(id)->convertPointTo({x, y}, nullptr); }
  void mouse(ui::EventType type, ui::Point p, uint32_t modifiers = 0) {
    window->sendEvent(ui::Event::mouse(type, p, window, 1, modifiers));
  }
  std::shared_ptr<ui::DraggingSession> startDrag(const std::string& id) {
    mouse(ui::EventType::leftMouseDown, at(id, 20, 14));
    mouse(ui::EventType::leftMouseDragged, at(id, 24, 14));
    return ui::Application::shared().currentDrag();
  }
  std::vector<NativeValue> moves() {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["action"].string() == "moveBookmarkWidgetItem") out.push_back(c["payload"]);
    return out;
  }
  std::vector<std::string> faviconQueries() {
    std::vector<std::string> out;
    for (const auto& q : host.queries())
      if (q["action"].string() == "resolveFavicon") {
        EXPECT_EQ(q["payload"]["discoverOrigin"], json("false"));
        out.push_back(*q["payload"]["pageUrl"].string());
      }
    return out;
  }
  // The id of the one favicon query still waiting, answered with `body`.
  void answerFavicon(const std::string& body) {
    for (auto it = host.sent.rbegin(); it != host.sent.rend(); ++it)
      if ((*it)["kind"].string() == "query") {
        host.answer(*(*it)["id"].string(), body);
        break;
      }
    queue.runUntilIdle();
  }
  ui::Point inList(double x, double y) { return widget->content()->convertPointTo({x, y}, nullptr); }
};

TEST_F(BookmarksWidget, PresentingSubscribesAndLaysOutTheRows) {
  presentWith();
  std::vector<std::pair<std::string, std::string>> subscribed;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "state" && m["action"].string() == "subscribe")
      subscribed.emplace_back(*m["topic"].string(), *m["key"].string());
  EXPECT_EQ(subscribed,
            (std::vector<std::pair<std::string, std::string>>{{"ui.theme", "w1"}, {"ui.bookmarkWidget", "w1:l1"}}));
  EXPECT_EQ(widget->panel()->frame(), (ui::Rect{10, 8, 280, 180}));
  EXPECT_EQ(widget->content()->frame().size, (ui::Size{278, 288}));
  EXPECT_TRUE(widget->scroll()->hasVerticalScroller());
  EXPECT_TRUE(widget->empty()->isHidden());
  for (std::size_t i = 0; i < std::size(kItems); ++i)
    EXPECT_EQ(row(kItems[i].id)->frame(), (ui::Rect{4, 4 + 28.0 * i, 270, 28})) << i;
  EXPECT_EQ(row("f0")->accessory(), NativeMenuRow::Accessory::submenu());
  EXPECT_EQ(row("b1")->accessory(), NativeMenuRow::Accessory::none());
  EXPECT_EQ(row("b1")->toolTip(), "https://e.example/");
  EXPECT_EQ(row("f0")->toolTip(), "Archive");
  EXPECT_EQ(widget->rows().size(), 10u);
  for (const auto& c : commands()) EXPECT_NE(c["action"].string(), "setComponentSize");
  expectGoldens("bookmarks-widget");

  // An update keeps the rows of the items it keeps, and drops the selection of one it drops.
  auto kept = row("b1");
  ASSERT_TRUE(window->makeFirstResponder(widget));
  key(ui::keys::downArrow);
  key(ui::keys::downArrow);
  EXPECT_EQ(widget->selectedID(), "b1");
  show(folderBody(1));
  EXPECT_EQ(widget->rowViews().size(), 1u);
  EXPECT_FALSE(widget->selectedID());
  EXPECT_EQ(kept->superview(), nullptr);
  show(folderBody(3));
  EXPECT_NE(row("b1"), kept);
  auto again = row("b1");
  show(folderBody(4));
  EXPECT_EQ(row("b1"), again);
}

TEST_F(BookmarksWidget, AnEmptyFolderShowsOnlyItsNote) {
  presentWith(folderBody(0));
  EXPECT_FALSE(widget->empty()->isHidden());
  EXPECT_EQ(widget->empty()->label(), "Empty folder");
  EXPECT_EQ(widget->empty()->frame(), (ui::Rect{4, 4, 270, 28}));
  EXPECT_EQ(widget->panel()->frame(), (ui::Rect{10, 8, 280, 38}));
  EXPECT_FALSE(widget->scroll()->isVerticalScrollerVisible());
  EXPECT_TRUE(widget->rowViews().empty());
  // No presentation at all: the panel goes and every key is swallowed.
  show(R"({"folder":null})");
  EXPECT_TRUE(widget->panel()->isHidden());
  ASSERT_TRUE(window->makeFirstResponder(widget));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(widget->reloadState(), json(R"({"folder":null,"selected":null,"scroll":0})"));
}

TEST_F(BookmarksWidget, FaviconsAreAskedOneAtATimeForTheVisibleRowsInURLOrder) {
  present();
  images["https://icons.example/a.png"] = testing::pngOf(32, 32, 0xFF2060C0);
  show();
  // Rows 0 to 6 are on screen; two of them are folders.
  EXPECT_EQ(faviconQueries(), std::vector<std::string>{"https://a.example/"});
  answerFavicon(R"({"success":true,"faviconUrl":"https://icons.example/a.png"})");
  EXPECT_EQ(faviconQueries(), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  answerFavicon(R"({"success":false,"faviconUrl":"https://icons.example/b.png"})");
  answerFavicon(R"({"success":true})");
  answerFavicon(R"({"success":"yes","faviconUrl":"https://icons.example/d.png"})");
  answerFavicon(R"({"success":true,"faviconUrl":"https://icons.example/missing.png"})");
  EXPECT_EQ(faviconQueries(),
            (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://c.example/",
                                      "https://d.example/", "https://e.example/"}));
  serve();
  EXPECT_EQ(host.fetched(),
            (std::vector<std::string>{"https://icons.example/a.png", "https://icons.example/missing.png"}));
  EXPECT_EQ(row("b2")->rowImage()->size(), (ui::Size{32, 32}));
  EXPECT_EQ(row("b1")->rowImage(), NativeIcons::image("world"));
  EXPECT_EQ(row("f0")->rowImage(), NativeIcons::image("folder-filled"));

  // The same visible set again asks nothing.
  auto before = host.sent.size();
  widget->needsLayout();
  widget->setNeedsLayout(true);
  window->layoutIfNeeded();
  queue.runUntilIdle();
  EXPECT_EQ(host.sent.size(), before);
}

TEST_F(BookmarksWidget, ALateFaviconAnswerIsDroppedAndAUserScrollClosesSubfolders) {
  present();
  show();
  ASSERT_EQ(faviconQueries().size(), 1u);
  std::string firstId;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "query") firstId = *m["id"].string();
  takeCommands();
  // The user scrolls to the end: rows 3 to 9 are on screen now.
  window->sendEvent(ui::Event::scroll(inList(50, 100), 0, -200, window));
  queue.runUntilIdle();
  EXPECT_EQ(widget->scroll()->contentView()->bounds().minY(), 110);
  auto sent = commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(),
            json(R"({"domain":"ui","action":"closeBookmarkWidgetFolders","payload":{"includeCurrent":false}})"));
  host.answer(firstId, R"({"success":true,"faviconUrl":"https://icons.example/a.png"})");
  queue.runUntilIdle();
  EXPECT_TRUE(host.fetched().empty());
  // The new set is asked from its own start: b, c, d, f, g, h.
  EXPECT_EQ(faviconQueries().back(), "https://b.example/");

  // An update's or a restore's own scrolling does neither.
  takeCommands();
  show(folderBody(10, R"(,"expandedFolderId":"f4")"));
  widget->restoreReloadState(json(R"({"folder":"bar","selected":"b5","scroll":56})"));
  queue.runUntilIdle();
  EXPECT_EQ(widget->scroll()->contentView()->bounds().minY(), 56);
  EXPECT_EQ(widget->selectedID(), "b5");
  for (const auto& c : commands()) EXPECT_NE(c["action"].string(), "closeBookmarkWidgetFolders");
  EXPECT_EQ(widget->reloadState(), json(R"({"folder":"bar","selected":"b5","scroll":56})"));
  // Another folder's state is ignored; a negative scroll restores to the top.
  widget->restoreReloadState(json(R"({"folder":"other","selected":"b1","scroll":0})"));
  EXPECT_EQ(widget->selectedID(), "b5");
  widget->restoreReloadState(json(R"({"folder":"bar","scroll":-30})"));
  EXPECT_EQ(widget->scroll()->contentView()->bounds().minY(), 0);
  EXPECT_FALSE(widget->selectedID());
}

TEST_F(BookmarksWidget, HoveringAFolderOpensItAfter200ms) {
  presentWith();
  takeCommands();
  mouse(ui::EventType::mouseMoved, at("f0", 20, 14));
  mouse(ui::EventType::mouseMoved, at("f0", 22, 14));
  EXPECT_EQ(widget->selectedID(), "f0");
  advance(0.199);
  EXPECT_TRUE(takeCommands().empty());
  advance(0.002);
  EXPECT_EQ(takeCommands(),
            std::vector<NativeValue>{json(R"({"domain":"ui","action":"openBookmarkWidgetFolder","payload":)"
                                          R"({"folderId":"f0","anchor":{"x":15,"y":13,"width":270,"height":28},)"
                                          R"("toggle":false}})")});
  // A second hover within the delay cancels the first; a bookmark opens nothing.
  mouse(ui::EventType::mouseMoved, at("b1", 20, 14));
  mouse(ui::EventType::mouseMoved, at("f4", 20, 14));
  mouse(ui::EventType::mouseMoved, at("f4", 21, 14));
  advance(0.1);
  mouse(ui::EventType::mouseMoved, at("b5", 20, 14));
  mouse(ui::EventType::mouseMoved, at("b5", 21, 14));
  advance(1);
  EXPECT_TRUE(takeCommands().empty());
}

TEST_F(BookmarksWidget, ClicksOpenInTheCurrentOrABackgroundTab) {
  presentWith();
  auto open = [](const char* disposition) {
    return json(R"({"domain":"tabs","action":"openUrl","payload":{"url":"https://e.example/","bookmarkId":"b1",)"
                R"("source":"bookmark","disposition":")" +
                std::string(disposition) + R"(","visitType":3,"tabType":"website","userInitiated":true}})");
  };
  takeCommands();
  mouse(ui::EventType::leftMouseDown, at("b1", 20, 14));
  mouse(ui::EventType::leftMouseDragged, at("b1", 23, 14));  // 3 points: still a click
  mouse(ui::EventType::leftMouseUp, at("b1", 23, 14));
  mouse(ui::EventType::leftMouseDown, at("b1", 20, 14), ui::modifierCommand);
  mouse(ui::EventType::leftMouseUp, at("b1", 20, 14), ui::modifierCommand);
  mouse(ui::EventType::otherMouseDown, at("b1", 20, 14));
  mouse(ui::EventType::otherMouseUp, at("f0", 20, 14));  // the release goes to the pressed row
  // Released outside the row: nothing.
  mouse(ui::EventType::leftMouseDown, at("b1", 20, 14));
  mouse(ui::EventType::leftMouseUp, at("b1", 20, 40));
  std::vector<NativeValue> opened;
  for (const auto& c : takeCommands())
    if (c["action"].string() != "nativeComponentInteraction") opened.push_back(c);
  EXPECT_EQ(opened, (std::vector<NativeValue>{open("current"), open("background-new"), open("background-new")}));
  EXPECT_EQ(window->firstResponder(), widget);  // a press gives the surface the keyboard
  // A folder click toggles its sub-folder; right and Control clicks ask for the context menu.
  mouse(ui::EventType::leftMouseDown, at("f0", 20, 14));
  mouse(ui::EventType::leftMouseUp, at("f0", 20, 14));
  mouse(ui::EventType::rightMouseDown, at("b1", 20, 14));
  mouse(ui::EventType::leftMouseDown, at("b1", 20, 14), ui::modifierControl);
  mouse(ui::EventType::leftMouseUp, at("b1", 20, 14), ui::modifierControl);
  auto sent = takeCommands();
  std::vector<std::string> actions;
  for (const auto& c : sent)
    if (c["action"].string() != "nativeComponentInteraction") actions.push_back(*c["action"].string());
  EXPECT_EQ(actions, (std::vector<std::string>{"openBookmarkWidgetFolder", "showBookmarkWidgetContextMenu",
                                               "showBookmarkWidgetContextMenu"}));
  EXPECT_EQ(sent.back()["payload"]["bookmarkId"], json(R"("b1")"));
}

TEST_F(BookmarksWidget, KeysMoveTheSelectionTypeToSelectAndClose) {
  presentWith();
  ASSERT_TRUE(window->makeFirstResponder(widget));
  key(ui::keys::upArrow);
  EXPECT_EQ(widget->selectedID(), "b9");
  EXPECT_EQ(widget->scroll()->contentView()->bounds().minY(), 106);  // scrolled to it
  key(ui::keys::downArrow);
  EXPECT_EQ(widget->selectedID(), "f0");
  EXPECT_TRUE(row("f0")->menuHighlighted());
  EXPECT_FALSE(row("b9")->menuHighlighted());

  key(0, "b");
  EXPECT_EQ(widget->selectedID(), "b1");
  advance(0.5);
  key(0, "O");
  EXPECT_EQ(widget->selectedID(), "b2");
  advance(0.9);
  key(0, "d");
  EXPECT_EQ(widget->selectedID(), "b5");
  key(0, "x");  // no name starts with "dx"
  EXPECT_EQ(widget->selectedID(), "b5");

  takeCommands();
  key(ui::keys::rightArrow);  // a bookmark: nothing
  key(ui::keys::returnKey);
  key(ui::keys::space, " ", ui::modifierCommand);
  key(ui::keys::escape);
  key(ui::keys::leftArrow);
  std::vector<std::string> summary;
  for (const auto& c : takeCommands())
    summary.push_back(*c["action"].string() + " " + c["payload"]["disposition"].string().value_or("") +
                      (c["payload"]["includeCurrent"].boolean() == true ? "true" : ""));
  EXPECT_EQ(summary, (std::vector<std::string>{"openUrl current", "openUrl background-new",
                                               "closeBookmarkWidgetFolders true", "closeBookmarkWidgetFolders true"}));
  key(ui::keys::upArrow);
  key(ui::keys::rightArrow);
  EXPECT_EQ(takeCommands().back()["payload"]["folderId"], json(R"("f4")"));
}

TEST_F(BookmarksWidget, ADragCarriesBothFlavoursAndDropsWhereTheLineShows) {
  presentWith();
  takeCommands();
  auto session = startDrag("b2");
  ASSERT_TRUE(session);
  auto custom = session->pasteboard()->string(BookmarksWidgetState::kDragType);
  ASSERT_TRUE(custom);
  EXPECT_EQ(json(*custom), json(R"({"profileId":"p1","bookmarkId":"b2","sourceFolderId":"bar","sourceIndex":4,)"
                                R"("sourceComponent":"widget","bookmarkType":"url","sourceDepth":1,)"
                                R"("sourceParentFolderId":"root"})"));
  EXPECT_EQ(session->pasteboard()->string(ui::pasteboardType::string), "tamsel-bookmark:" + *custom);
  EXPECT_EQ(session->items().front().draggingFrame, (ui::Rect{0, 0, 270, 28}));
  ASSERT_TRUE(session->items().front().image);
  mouse(ui::EventType::leftMouseUp, at("b2", 24, 14));
  EXPECT_TRUE(moves().empty());  // the release of a drag opens nothing

  struct Case {
    const char* name;
    double y;          // in the list
    const char* move;  // the payload, or "" for none
  };
  for (const auto& c : {
           Case{"upper half of row 5", 144, R"({"bookmarkId":"b2","targetFolderId":"bar","beforeId":"b5"})"},
           Case{"lower half of row 5", 160, R"({"bookmarkId":"b2","targetFolderId":"bar","beforeId":"b6"})"},
           Case{"middle of a folder", 130, R"({"bookmarkId":"b2","targetFolderId":"f4","beforeId":null})"},
           Case{"above the first row", 2, R"({"bookmarkId":"b2","targetFolderId":"bar","beforeId":"f0"})"},
           Case{"just before itself", 62, ""},
           Case{"lower half of row 1", 58, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto drag = startDrag("b2");
    ASSERT_TRUE(drag);
    drag->moveTo(window, inList(100, c.y));
    EXPECT_EQ(drag->currentOperation(), ui::dragOperationMove);
    drag->drop();
    auto sent = moves();
    if (*c.move) {
      EXPECT_EQ(sent, std::vector<NativeValue>{json(c.move)});
    } else
      EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(widget->content()->dropLine);
  }
  // Below the last row, after scrolling to it.
  widget->scroll()->contentView()->scrollToPoint({0, 200});
  auto drag = startDrag("b9");
  drag->moveTo(window, inList(100, 286));
  EXPECT_EQ(widget->content()->dropLine, 284);
  drag->drop();
  EXPECT_EQ(moves(), std::vector<NativeValue>{json(R"({"bookmarkId":"b9","targetFolderId":"bar","beforeId":null})")});
  // A folder dropped onto itself.
  widget->scroll()->contentView()->scrollToPoint({0, 0});
  drag = startDrag("f4");
  drag->moveTo(window, inList(100, 130));
  EXPECT_FALSE(row("f4")->menuHighlighted());  // not highlighted as its own target
  drag->drop();
  EXPECT_TRUE(moves().empty());
}

TEST_F(BookmarksWidget, TheInsertionLineFadesInAndComesBackToItsLayer) {
  presentWith();
  const auto& list = widget->content();
  auto drag = startDrag("b5");  // it starts over the lower half of its own row
  EXPECT_EQ(list->dropLine, 172);
  drag->moveTo(window, inList(100, 34));  // upper half of row 1: the line at 32
  ASSERT_EQ(list->lines().count(32), 1u);
  auto first = list->lines().at(32);
  EXPECT_EQ(first->backgroundColor(), (ui::Rgba{59 / 255.0, 130 / 255.0, 246 / 255.0, 1}));
  EXPECT_EQ(first->frame(), (ui::Rect{12, 31, 254, 2}));
  EXPECT_EQ(first->opacity(), 1);
  auto fade = first->animation("opacity");
  ASSERT_TRUE(fade);
  EXPECT_DOUBLE_EQ(fade->duration, 0.15);
  advance(0.25);
  EXPECT_EQ(list->lines().size(), 1u);  // the first line has faded and gone
  // Over the middle third of a folder: no line, the folder highlighted.
  drag->moveTo(window, inList(100, 18));
  EXPECT_FALSE(list->dropLine);
  EXPECT_TRUE(row("f0")->menuHighlighted());
  drag->moveTo(window, inList(100, 62));  // the line at 60
  EXPECT_FALSE(row("f0")->menuHighlighted());
  advance(0.1);
  drag->moveTo(window, inList(100, 34));  // back within 0.2 s
  EXPECT_EQ(list->lines().at(32), first);
  EXPECT_EQ(first->opacity(), 1);
  advance(0.3);
  EXPECT_EQ(list->lines().size(), 1u);
  EXPECT_EQ(list->lines().begin()->first, 32);
  drag->cancel();
  EXPECT_FALSE(list->dropLine);
  advance(0.3);
  EXPECT_TRUE(list->lines().empty());
  EXPECT_TRUE(first->superlayer() == nullptr);

  // With reduced motion nothing animates and old lines go on the next turn.
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  drag = startDrag("b5");
  drag->moveTo(window, inList(100, 34));
  EXPECT_FALSE(list->lines().at(32)->animation("opacity"));
  drag->moveTo(window, inList(100, 62));
  queue.runUntilIdle();
  EXPECT_EQ(list->lines().size(), 1u);
  drag->cancel();
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
}

TEST_F(BookmarksWidget, OnlyBookmarkRecordsOfThisProfileAreRead) {
  presentWith();
  auto source = std::make_shared<OtherApp>();
  auto dragOf = [&](std::vector<std::pair<std::string, std::string>> flavours) {
    auto item = std::make_shared<ui::PasteboardItem>();
    for (auto& [type, text] : flavours) item->setString(text, type);
    return std::make_shared<ui::DraggingSession>(std::vector<ui::DraggingItem>{{item, {}, nullptr}}, source, window);
  };
  const std::string& plain = ui::pasteboardType::string;
  const std::string& custom = BookmarksWidgetState::kDragType;
  // Padded to an exact size with spaces after the record, which JSON allows.
  auto sized = [](std::size_t bytes) {
    std::string text = record();
    return text + std::string(bytes - text.size(), ' ');
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> flavours;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"prefixed plain text", {{plain, "tamsel-bookmark:" + record()}}, true},
      {"plain text without the prefix", {{plain, record()}}, false},
      {"the prefix in another case", {{plain, "Tamsel-Bookmark:" + record()}}, false},
      {"another profile", {{custom, record("p2")}}, false},
      {"4096 bytes", {{custom, sized(4096)}}, true},
      {"4097 bytes", {{custom, sized(4097)}}, false},
      {"the custom type wins", {{custom, record()}, {plain, "not a bookmark"}}, true},
      {"the custom type wins when bad", {{custom, "{}"}, {plain, "tamsel-bookmark:" + record()}}, false},
      {"no source index",
       {{custom, R"({"profileId":"p1","bookmarkId":"b2","sourceFolderId":"bar",)"
                 R"("sourceComponent":"widget","bookmarkType":"url"})"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drag = dragOf(c.flavours);
    drag->moveTo(window, inList(100, 144));
    EXPECT_EQ(drag->currentOperation(), c.accepted ? ui::dragOperationMove : ui::dragOperationNone);
    EXPECT_EQ(widget->content()->dropLine.has_value(), c.accepted);  // no callbacks for a refused drag
    drag->drop();
    EXPECT_EQ(moves().size(), c.accepted ? 1u : 0u);
  }
  // A record of another profile is refused by the move itself too.
  auto foreign = decodePayloadText<NativeBookmarkDragData>(record("p2"));
  ASSERT_TRUE(foreign.ok());
  widget->state().move(*foreign, "bar", std::nullopt);
  EXPECT_TRUE(moves().empty());
}

TEST_F(BookmarksWidget, TheExpandedFolderStaysAnchoredAndIsSentAgainOnlyWhenItsRowMoves) {
  presentWith(folderBody(10, R"(,"expandedFolderId":"f4")"));
  auto opened = [&] {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["action"].string() == "openBookmarkWidgetFolder") out.push_back(c["payload"]["anchor"]);
    return out;
  };
  EXPECT_EQ(opened(), std::vector<NativeValue>{json(R"({"x":15,"y":125,"width":270,"height":28})")});
  EXPECT_TRUE(row("f4")->menuHighlighted());
  show(folderBody(10, R"(,"expandedFolderId":"f4")"));
  EXPECT_TRUE(opened().empty());
  // The same folder one row higher.
  show(R"({"folder":{"folderId":"bar","firstIndex":0,"depth":0,"expandedFolderId":"f4","items":[)"
       R"({"id":"f0","name":"Archive","type":"folder"},{"id":"f4","name":"Code","type":"folder"}]}})");
  EXPECT_EQ(opened(), std::vector<NativeValue>{json(R"({"x":15,"y":41,"width":270,"height":28})")});
  // Hovering the folder that is already open sends nothing.
  mouse(ui::EventType::mouseMoved, at("f4", 20, 14));
  mouse(ui::EventType::mouseMoved, at("f4", 21, 14));
  advance(1);
  EXPECT_TRUE(opened().empty());
}

TEST_F(BookmarksWidget, TheModelSendsNothingForUnknownItemsAndAnchorsAreStandardised) {
  auto& model = widget->state();
  model.open("b1", {}, false);
  model.contextMenu("b1", {});
  EXPECT_FALSE(model.dragPayload("b1"));
  presentWith();
  takeCommands();
  model.open("nope", {}, false);
  model.hover("nope", {});
  model.hover("b1", {});
  advance(1);
  EXPECT_TRUE(takeCommands().empty());
  model.openFolder("f0", {20, 10, -8, 5}, true);
  EXPECT_EQ(takeCommands().back()["payload"]["anchor"], json(R"({"x":12,"y":10,"width":8,"height":5})"));
  // A hover cancelled by an open, a close or cancelHover sends nothing for it.
  for (auto stop : std::vector<std::function<void()>>{[&] { model.cancelHover(); }, [&] { model.close(false); },
                                                      [&] { model.open("b1", {}, false); }}) {
    model.hover("f0", {});
    stop();
    advance(1);
    for (const auto& c : takeCommands()) EXPECT_NE(c["action"].string(), "openBookmarkWidgetFolder");
  }
}

TEST_F(BookmarksWidget, NothingRunsAfterCloseWithAHoverAndAFaviconQueryPending) {
  present();
  show();
  mouse(ui::EventType::mouseMoved, at("f0", 20, 14));
  mouse(ui::EventType::mouseMoved, at("f0", 21, 14));
  ASSERT_FALSE(faviconQueries().empty());
  controller->close();
  auto weak = std::weak_ptr<NativeRoute_ui_bookmarks_widget>(widget);
  window->setContentView(nullptr);
  widget.reset();
  controller.reset();
  host.sent.clear();
  advance(1);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tamsel_ui
