#pragma once

#include <optional>
#include <string>

#include "platform/ui/controls/control.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/text.hpp"

namespace ui {

enum class ButtonType { momentaryPushIn, toggle, pushOnPushOff, switchButton, radio, momentaryChange };
// Only the rounded push button has a look of its own here.
enum class BezelStyle { regularSquare = 0, rounded = 1 };
enum class ControlState { off = 0, on = 1, mixed = -1 };

class Button : public Control {
 public:
  explicit Button(Rect frame = {});
  std::string className() const override { return "Button"; }

  const std::string& title() const { return title_; }
  // Also drops an attributed title.
  void setTitle(std::string t);
  const std::optional<AttributedString>& attributedTitle() const { return attributedTitle_; }
  void setAttributedTitle(AttributedString t);
  BezelStyle bezelStyle() const { return bezel_; }
  void setBezelStyle(BezelStyle b) { bezel_ = b; }
  bool hasDestructiveAction() const { return destructive_; }
  void setHasDestructiveAction(bool d) { destructive_ = d; }
  // A check box's title wraps by words when not in single-line mode.
  LineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(LineBreakMode m) { lineBreak_ = m; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool s) { singleLine_ = s; }
  // Measured with the title's font: a push button's bezel, or a check box's
  // box beside its title on one line.
  Size intrinsicContentSize() const override;
  // A check box's size when its title wraps to `width` (box included).
  Size fittingSize(double width) const;
  ImagePtr image() const { return image_; }
  void setImage(ImagePtr i) {
    image_ = std::move(i);
    setNeedsDisplay(true);
  }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  ButtonType buttonType() const { return type_; }
  void setButtonType(ButtonType t) { type_ = t; }
  ControlState state() const { return state_; }
  void setState(ControlState s);
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string k) { keyEquivalent_ = std::move(k); }
  std::optional<Color> contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c) { tint_ = std::move(c); }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 protected:
  void willSendClickAction() override;

 private:
  std::string title_;
  ImagePtr image_;
  bool bordered_ = true;
  ButtonType type_ = ButtonType::momentaryPushIn;
  ControlState state_ = ControlState::off;
  std::string keyEquivalent_;
  std::optional<Color> tint_;
  std::optional<AttributedString> attributedTitle_;
  BezelStyle bezel_ = BezelStyle::regularSquare;
  bool destructive_ = false;
  LineBreakMode lineBreak_ = LineBreakMode::truncatingTail;
  bool singleLine_ = true;
};

}  // namespace ui
