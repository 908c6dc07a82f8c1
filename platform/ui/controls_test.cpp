#include "platform/ui/controls.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct ControlsTest : UiTest {
  std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
};

struct Recorder : TextFieldDelegate {
  std::vector<std::string> log;
  bool handleEscape = true;
  bool markedDuringChange = false;
  void controlTextDidBeginEditing(TextField&) override { log.push_back("begin"); }
  void controlTextDidChange(TextField& f) override {
    log.push_back("change:" + f.stringValue());
    markedDuringChange = f.currentEditor() && f.currentEditor()->hasMarkedText();
  }
  void controlTextDidEndEditing(TextField&) override { log.push_back("end"); }
  bool doCommandBySelector(TextField&, const std::string& s) override {
    log.push_back("command:" + s);
    return s == "cancelOperation:" && handleEscape;
  }
};

TEST_F(ControlsTest, TypingIntoATextFieldGoesThroughItsFieldEditor) {
  auto field = TextField::textFieldWithString("");
  field->setFrame({10, 10, 200, 24});
  window->contentView()->addSubview(field);
  auto delegate = std::make_shared<Recorder>();
  field->setDelegate(delegate);
  int submitted = 0;
  field->setAction([&] { ++submitted; });

  EXPECT_TRUE(window->makeFirstResponder(field));
  auto editor = field->currentEditor();
  ASSERT_TRUE(editor);
  EXPECT_EQ(window->firstResponder(), editor);  // the editor holds the keyboard, inside the field
  EXPECT_TRUE(editor->isDescendantOf(*field));

  for (const char* ch : {"h", "\xC3\xA9", "y"}) window->sendEvent(Event::key(EventType::keyDown, 1, ch));
  EXPECT_EQ(field->stringValue(), "h\xC3\xA9y");
  EXPECT_EQ(editor->selectedRange(), (TextRange{3, 0}));  // UTF-16 units
  window->sendEvent(Event::key(EventType::keyDown, keys::deleteBackward));
  EXPECT_EQ(field->stringValue(), "h\xC3\xA9");
  editor->setSelectedRange({0, 1});
  window->sendEvent(Event::key(EventType::keyDown, 1, "H"));
  EXPECT_EQ(field->stringValue(), "H\xC3\xA9");

  window->sendEvent(Event::key(EventType::keyDown, keys::returnKey));
  EXPECT_EQ(submitted, 1);
  window->sendEvent(Event::key(EventType::keyDown, keys::escape));
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"begin", "change:h", "change:h\xC3\xA9", "change:h\xC3\xA9y",
                                                     "command:deleteBackward:", "change:h\xC3\xA9", "change:H\xC3\xA9",
                                                     "command:insertNewline:", "command:cancelOperation:"}));

  // Composition: marked text is visible to the delegate while it lasts.
  editor->setSelectedRange({2, 0});
  editor->setMarkedText(u"k", {1, 0});
  EXPECT_TRUE(delegate->markedDuringChange);
  editor->insertText(u"\u304B");
  EXPECT_FALSE(editor->hasMarkedText());
  EXPECT_EQ(field->stringValue(), "H\xC3\xA9\xE3\x81\x8B");

  window->makeFirstResponder(nullptr);
  EXPECT_EQ(field->currentEditor(), nullptr);
  EXPECT_EQ(delegate->log.back(), "end");
}

TEST_F(ControlsTest, LabelsAreNotEditableAndDoNotTakeTheKeyboard) {
  auto label = TextField::labelWithString("Hello");
  window->contentView()->addSubview(label);
  EXPECT_FALSE(label->acceptsFirstResponder());
  EXPECT_FALSE(window->makeFirstResponder(label));
  auto wrapping = TextField::wrappingLabelWithString("Long text");
  EXPECT_EQ(wrapping->lineBreakMode(), LineBreakMode::wordWrapping);
  EXPECT_EQ(wrapping->maximumNumberOfLines(), 0);
  EXPECT_FALSE(wrapping->isEditable());
  EXPECT_FALSE(wrapping->drawsBackground());
}

TEST_F(ControlsTest, ImageViewScalingRules) {
  auto view = std::make_shared<ImageView>(Rect{0, 0, 20, 10});
  auto image = std::make_shared<Image>(Size{40, 40});
  view->setImage(image);
  struct Case {
    ImageScaling scaling;
    Rect expected;
  } cases[] = {
      {ImageScaling::proportionallyUpOrDown, {5, 0, 10, 10}},
      {ImageScaling::proportionallyDown, {5, 0, 10, 10}},
      {ImageScaling::axesIndependently, {0, 0, 20, 10}},
      {ImageScaling::none, {-10, -15, 40, 40}},
  };
  for (auto& c : cases) {
    view->setImageScaling(c.scaling);
    EXPECT_EQ(view->imageRect(), c.expected) << static_cast<int>(c.scaling);
  }
  view->setImage(std::make_shared<Image>(Size{4, 2}));
  view->setImageScaling(ImageScaling::proportionallyDown);
  EXPECT_EQ(view->imageRect(), Rect(8, 4, 4, 2));  // never scaled up
  view->setImageScaling(ImageScaling::proportionallyUpOrDown);
  EXPECT_EQ(view->imageRect(), Rect(0, 0, 20, 10));
}

TEST_F(ControlsTest, ScrollViewsRevealRowsAndShowScrollersOnlyWhenNeeded) {
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 60});
  auto doc = std::make_shared<Flipped>(Rect{0, 0, 100, 200});
  window->contentView()->addSubview(scroll);
  scroll->setDocumentView(doc);
  scroll->setFrameSize({100, 60});
  scroll->setHasVerticalScroller(true);
  scroll->setAutohidesScrollers(true);
  EXPECT_TRUE(scroll->isVerticalScrollerVisible());
  auto row = std::make_shared<Flipped>(Rect{0, 150, 100, 30});
  doc->addSubview(row);
  EXPECT_TRUE(row->scrollRectToVisible(row->bounds()));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 120}));
  EXPECT_FALSE(row->scrollRectToVisible(row->bounds()));  // already visible
  scroll->contentView()->scrollToPoint({0, 1000});
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 140}));  // clamped to the end
  doc->setFrameSize({100, 40});
  EXPECT_FALSE(scroll->isVerticalScrollerVisible());
  // A row inside the scrolled document converts through the clip's origin.
  scroll->contentView()->scrollToPoint({0, 0});
  EXPECT_EQ(scroll->contentView()->isFlipped(), true);
}

TEST_F(ControlsTest, ClipViewsReportEveryScrollAndAutoscrollTowardADragOutside) {
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 60});
  auto doc = std::make_shared<Flipped>(Rect{0, 0, 100, 200});
  window->contentView()->addSubview(scroll);
  scroll->setDocumentView(doc);
  scroll->setFrameSize({100, 60});
  std::vector<Point> seen;
  auto observation =
      scroll->contentView()->observeBoundsChange([&] { seen.push_back(scroll->contentView()->bounds().origin); });
  scroll->contentView()->scrollToPoint({0, 30});
  scroll->contentView()->scrollToPoint({0, 30});  // not moved: not reported
  scroll->scrollWheel(Event::scroll({10, 10}, 0, -10, window));
  EXPECT_EQ(seen, (std::vector<Point>{{0, 30}, {0, 40}}));

  // The window is not flipped: y 5 lies below the scroll view's visible part.
  Event drag = Event::mouse(EventType::leftMouseDragged, {50, -5}, window);
  EXPECT_TRUE(doc->autoscroll(drag));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 46}));
  EXPECT_FALSE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, 30}, window)));  // inside
  EXPECT_TRUE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, 70}, window)));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 36}));
  scroll->contentView()->scrollToPoint({0, 140});
  EXPECT_FALSE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, -5}, window)));  // at the end
  observation.cancel();
  scroll->contentView()->scrollToPoint({0, 0});
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(ControlsTest, SlidersSnapToTickMarksAndReportWhileDragging) {
  auto slider = std::make_shared<Slider>(Rect{0, 0, 126, 26});
  window->contentView()->addSubview(slider);
  slider->setMaxValue(4);
  slider->setNumberOfTickMarks(5);
  slider->setAllowsTickMarkValuesOnly(true);
  slider->setContinuous(true);
  std::vector<long> values;
  slider->setAction([&] { values.push_back(slider->integerValue()); });
  slider->setDoubleValue(2.6);
  EXPECT_EQ(slider->doubleValue(), 3);
  slider->setDoubleValue(-5);
  EXPECT_EQ(slider->doubleValue(), 0);
  // The track runs from 13 to 113; each tick is 25 points apart.
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {13, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {40, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {89, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {89, 10}));
  EXPECT_EQ(values, (std::vector<long>{1, 3, 3}));
  EXPECT_EQ(slider->tickMarkValue(4), 4);
  slider->setNumberOfTickMarks(1);
  EXPECT_EQ(slider->tickMarkValue(0), 2);
}

TEST_F(ControlsTest, ProgressIndicatorsShowNothingWhenStoppedUnlessAsked) {
  ProgressIndicator spinner;
  spinner.setStyle(ProgressIndicatorStyle::spinning);
  spinner.setDisplayedWhenStopped(false);
  EXPECT_FALSE(spinner.isShowing());
  spinner.startAnimation();
  EXPECT_TRUE(spinner.isShowing());
  spinner.stopAnimation();
  EXPECT_FALSE(spinner.isAnimating());
}

}  // namespace
}  // namespace ui
