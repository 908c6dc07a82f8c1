#include "platform/ui/pasteboard.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

const std::string kBookmarkType = "application/x-bookmark-drag";

struct Source : DraggingSource {
  uint32_t mask = dragOperationMove;
  std::vector<uint32_t> ended;
  std::vector<bool> outside;
  uint32_t sourceOperationMask(const DraggingSession&, bool outsideApplication) override {
    outside.push_back(outsideApplication);
    return mask;
  }
  void draggingSessionEnded(DraggingSession&, Point, uint32_t operation) override { ended.push_back(operation); }
};

struct Destination : Flipped {
  using Flipped::Flipped;
  uint32_t offer = dragOperationMove | dragOperationCopy;
  bool accepts = true;
  std::vector<std::string> log;
  std::optional<std::string> received;
  uint32_t draggingEntered(const DraggingInfo&) override {
    log.push_back("entered");
    return offer;
  }
  uint32_t draggingUpdated(const DraggingInfo&) override {
    log.push_back("updated");
    return offer;
  }
  void draggingExited(const DraggingInfo&) override { log.push_back("exited"); }
  bool performDragOperation(const DraggingInfo& info) override {
    log.push_back("perform");
    // The custom flavour wins over the plain text one.
    received = info.pasteboard->string(kBookmarkType);
    if (!received) received = info.pasteboard->string(pasteboardType::string);
    return accepts;
  }
  void concludeDragOperation(const DraggingInfo&) override { log.push_back("conclude"); }
};

struct DragTest : UiTest {
  std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
  std::shared_ptr<Flipped> row = std::make_shared<Flipped>(Rect{0, 0, 100, 30});
  std::shared_ptr<Destination> list = std::make_shared<Destination>(Rect{150, 0, 150, 200});
  std::shared_ptr<Source> source = std::make_shared<Source>();
  void SetUp() override {
    UiTest::SetUp();
    window->contentView()->addSubview(row);
    window->contentView()->addSubview(list);
    list->registerForDraggedTypes({pasteboardType::string, kBookmarkType});
  }
  std::shared_ptr<DraggingSession> startDrag() {
    auto item = std::make_shared<PasteboardItem>();
    item->setString("{\"bookmarkId\":\"b1\"}", kBookmarkType);
    item->setString("tamsel-bookmark:{\"bookmarkId\":\"b1\"}", pasteboardType::string);
    return row->beginDraggingSession({{item, row->bounds(), nullptr}},
                                     Event::mouse(EventType::leftMouseDragged, {10, 190}), source);
  }
};

TEST_F(DragTest, DropOnAViewThatTakesTheTypes) {
  auto session = startDrag();
  EXPECT_EQ(Application::shared().currentDrag(), session);
  EXPECT_EQ(session->destination(), nullptr);  // the row itself takes no drags
  session->moveTo(window, {200, 100});
  session->moveTo(window, {210, 100});
  EXPECT_EQ(session->destination(), list);
  EXPECT_EQ(session->currentOperation(), dragOperationMove);  // what both sides allow
  EXPECT_EQ(session->drop(), dragOperationMove);
  EXPECT_EQ(list->log, (std::vector<std::string>{"entered", "updated", "perform", "conclude"}));
  EXPECT_EQ(list->received, "{\"bookmarkId\":\"b1\"}");
  EXPECT_EQ(source->ended, std::vector<uint32_t>{dragOperationMove});
  EXPECT_FALSE(source->outside.empty());
  EXPECT_FALSE(source->outside.back());
  EXPECT_EQ(Application::shared().currentDrag(), nullptr);
  EXPECT_EQ(session->drop(), dragOperationNone);  // a finished session does nothing more
}

TEST_F(DragTest, LeavingRefusingAndCancelling) {
  auto session = startDrag();
  session->moveTo(window, {200, 100});
  session->moveTo(window, {20, 100});  // back over the row: left the list
  EXPECT_EQ(list->log, (std::vector<std::string>{"entered", "exited"}));
  EXPECT_EQ(session->drop(), dragOperationNone);
  EXPECT_EQ(source->ended, std::vector<uint32_t>{dragOperationNone});

  list->log.clear();
  list->accepts = false;
  auto refused = startDrag();
  refused->moveTo(window, {200, 100});
  EXPECT_EQ(refused->drop(), dragOperationNone);
  EXPECT_EQ(list->log, (std::vector<std::string>{"entered", "perform"}));

  list->log.clear();
  list->offer = dragOperationCopy;  // the source only moves: nothing in common
  auto disjoint = startDrag();
  disjoint->moveTo(window, {200, 100});
  EXPECT_EQ(disjoint->currentOperation(), dragOperationNone);
  EXPECT_EQ(disjoint->drop(), dragOperationNone);
  EXPECT_EQ(list->log, (std::vector<std::string>{"entered", "exited"}));

  list->log.clear();
  auto cancelled = startDrag();
  cancelled->moveTo(window, {200, 100});
  cancelled->cancel();
  EXPECT_EQ(list->log, (std::vector<std::string>{"entered", "exited"}));
  EXPECT_TRUE(cancelled->isFinished());
}

TEST_F(DragTest, ViewsThatTakeOtherTypesAreNotDestinations) {
  list->registerForDraggedTypes({pasteboardType::fileURL});
  auto session = startDrag();
  session->moveTo(window, {200, 100});
  EXPECT_EQ(session->destination(), nullptr);
  EXPECT_TRUE(list->log.empty());
  session->moveTo(nullptr, {0, 0});  // outside every window
  EXPECT_TRUE(source->outside.back());
}

TEST(Pasteboard, ItemsFlavoursAndChangeCount) {
  Pasteboard board;
  auto item = std::make_shared<PasteboardItem>();
  item->setString("one", "a");
  item->setString("two", "b");
  item->setString("uno", "a");
  EXPECT_EQ(item->types(), (std::vector<std::string>{"a", "b"}));
  long before = board.changeCount();
  board.writeObjects({item});
  EXPECT_EQ(board.changeCount(), before + 1);
  EXPECT_EQ(board.string("a"), "uno");
  EXPECT_EQ(board.string("c"), std::nullopt);
  EXPECT_EQ(board.clearContents(), before + 2);
  EXPECT_EQ(board.string("a"), std::nullopt);
  EXPECT_TRUE(board.types().empty());
}

}  // namespace
}  // namespace ui
