#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view.hpp"

namespace ui {

class TextField;

// A range of UTF-16 code units, as the platform's text system counts.
struct TextRange {
  size_t location = 0, length = 0;
  bool operator==(const TextRange&) const = default;
};

// The shared editor that does the typing for the text field being edited. It
// sits inside the field as a subview and holds the keyboard while editing.
class FieldEditor : public View {
 public:
  explicit FieldEditor(TextField& field);
  std::string className() const override { return "FieldEditor"; }
  bool acceptsFirstResponder() const override { return true; }
  // Tab stops at its field, never inside it.
  bool canBecomeKeyView() const override { return false; }
  bool resignFirstResponder() override;
  void keyDown(const Event& e) override;
  bool doCommand(const std::string& selector) override;

  std::u16string text() const;
  TextRange selectedRange() const { return selection_; }
  void setSelectedRange(TextRange r);
  void insertText(const std::u16string& text);
  void deleteBackward();
  void deleteForward();
  // Input-method composition: marked text replaces the selection until it is
  // committed with insertText or dropped with unmarkText.
  void setMarkedText(const std::u16string& text, TextRange selectedWithin);
  void unmarkText();
  bool hasMarkedText() const { return marked_.has_value(); }
  std::optional<TextRange> markedRange() const { return marked_; }
  void selectAll();
  // Command-V ("paste:"): the general pasteboard's string, as if typed.
  void paste();

 private:
  void replace(TextRange range, const std::u16string& with);
  std::weak_ptr<TextField> field_;
  TextRange selection_;
  std::optional<TextRange> marked_;
};

}  // namespace ui
