#include "platform/ui/controls/text_field.hpp"

#include <string>
#include <vector>

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::UiTest;

struct TextFieldTest : UiTest {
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

TEST_F(TextFieldTest, TypingIntoATextFieldGoesThroughItsFieldEditor) {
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

TEST_F(TextFieldTest, LabelsAreNotEditableAndDoNotTakeTheKeyboard) {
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

}  // namespace
}  // namespace ui
