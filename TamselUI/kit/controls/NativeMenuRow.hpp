#pragma once
// The button every menu entry, list row and text button is made of. Main
// thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeChevron.hpp"
#include "TamselUI/kit/controls/NativeSwitch.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// The button every menu entry, list row and text button is made of. It draws
// itself: background by style and state, icon, label with subtitle, trailing
// text and one trailing accessory. Make one with make().
class NativeMenuRow : public ui::Button {
 public:
  struct Accessory {
    enum class Kind { disclosure, toggle, check, submenu, selection, none };
    Kind kind = Kind::none;
    bool value = false;  // open, isOn or on
    NativeSwitch::Style switchStyle = NativeSwitch::Style::menu;

    static Accessory disclosure(bool open) { return {Kind::disclosure, open}; }
    static Accessory toggle(bool isOn, NativeSwitch::Style style = NativeSwitch::Style::menu) {
      return {Kind::toggle, isOn, style};
    }
    static Accessory check(bool on) { return {Kind::check, on}; }
    static Accessory submenu() { return {Kind::submenu}; }
    static Accessory selection() { return {Kind::selection}; }
    static Accessory none() { return {}; }

    double width() const;
    // The right-edge space kept free of text: the width plus 10, 0 for none.
    double textReserve() const { return kind == Kind::none ? 0 : width() + 10; }
    bool operator==(const Accessory&) const = default;
  };

  struct Style {
    enum class Kind { accent, filled, standard };
    Kind kind = Kind::standard;
    ui::Color icon;        // accent
    ui::Color background;  // accent and filled

    static Style accent(ui::Color icon, ui::Color background) {
      return {Kind::accent, std::move(icon), std::move(background)};
    }
    static Style filled(ui::Color color) { return {Kind::filled, {}, std::move(color)}; }
    static Style standard() { return {}; }
  };

  // Where drawContent puts its texts, for the current bounds and fields.
  struct TextBoxes {
    ui::Rect label, subtitle, trailing;
  };

  // Builds a row (or a subclass) with its subviews in place.
  template <typename Row = NativeMenuRow, typename... Args>
  static std::shared_ptr<Row> make(Args&&... args) {
    auto row = std::make_shared<Row>(std::forward<Args>(args)...);
    row->installSubviews();
    return row;
  }
  NativeMenuRow(std::string title, std::optional<std::string> subtitle = std::nullopt, ui::ImagePtr image = nullptr,
                std::function<void()> action = nullptr);
  std::string className() const override { return "NativeMenuRow"; }

  // Refills the row in place for a rebuilt menu; the highlight stays.
  void reuse(std::string title, std::optional<std::string> subtitle = std::nullopt, ui::ImagePtr image = nullptr,
             std::function<void()> action = nullptr);
  // The pointer's position now becomes the one that does not count as a move.
  void resetPointerTracking();

  // Fields. Setters only store unless noted; owners ask for layout or display.
  const std::string& label() const { return label_; }
  virtual void setLabel(std::string label);  // also title, accessibility label, display
  double textSize() const { return textSize_; }
  virtual void setTextSize(double s) { textSize_ = s; }
  ui::FontWeight textWeight() const { return textWeight_; }
  virtual void setTextWeight(ui::FontWeight w) { textWeight_ = w; }
  ui::TextAlignment textAlignment() const { return textAlignment_; }
  virtual void setTextAlignment(ui::TextAlignment a) { textAlignment_ = a; }
  double textInset() const { return textInset_; }
  virtual void setTextInset(double x) { textInset_ = x; }
  double iconInset() const { return iconInset_; }
  virtual void setIconInset(double x) { iconInset_ = x; }
  double iconSize() const { return iconSize_; }
  virtual void setIconSize(double s) { iconSize_ = s; }
  const ui::Color& foregroundColor() const { return foregroundColor_; }
  virtual void setForegroundColor(ui::Color c) { foregroundColor_ = std::move(c); }
  const std::optional<std::string>& subtitle() const { return subtitle_; }
  virtual void setSubtitle(std::optional<std::string> s) { subtitle_ = std::move(s); }
  const std::optional<std::string>& trailing() const { return trailing_; }
  virtual void setTrailing(std::optional<std::string> t) { trailing_ = std::move(t); }
  const ui::ImagePtr& rowImage() const { return rowImage_; }
  virtual void setRowImage(ui::ImagePtr image);  // also the icon view's image
  const std::optional<ui::Color>& iconBackground() const { return iconBackground_; }
  virtual void setIconBackground(std::optional<ui::Color> c);  // layout and display
  const Accessory& accessory() const { return accessory_; }
  virtual void setAccessory(Accessory a);  // updates the accessory views
  const Style& style() const { return style_; }
  virtual void setStyle(Style s);  // layout and display
  bool dimsWhenDisabled() const { return dimsWhenDisabled_; }
  virtual void setDimsWhenDisabled(bool d) { dimsWhenDisabled_ = d; }
  // An overlong label loses its start instead of its end (a host name, whose
  // end names the site).
  bool keepsLabelEnd() const { return keepsLabelEnd_; }
  virtual void setKeepsLabelEnd(bool k) { keepsLabelEnd_ = k; }
  // The same for the subtitle (a host name under a page's title).
  bool keepsSubtitleEnd() const { return keepsSubtitleEnd_; }
  virtual void setKeepsSubtitleEnd(bool k) { keepsSubtitleEnd_ = k; }
  const std::function<void()>& onHover() const { return onHover_; }
  virtual void setOnHover(std::function<void()> f) { onHover_ = std::move(f); }
  const std::function<void()>& onActivate() const { return onActivate_; }
  virtual void setOnActivate(std::function<void()> f) { onActivate_ = std::move(f); }
  bool isCurrent() const { return isCurrent_; }
  virtual void setIsCurrent(bool c);  // display
  bool menuHighlighted() const { return menuHighlighted_; }
  virtual void setMenuHighlighted(bool h);  // display
  ui::Point pointerStart() const { return pointerStart_; }

  const std::shared_ptr<ui::ImageView>& iconView() const { return iconView_; }
  const std::shared_ptr<ui::ImageView>& indicatorView() const { return indicatorView_; }
  const std::shared_ptr<NativeSwitch>& switchView() const { return switchView_; }
  const std::shared_ptr<NativeChevron>& chevron() const { return chevron_; }

  // Where the icon, the label block and the accessory are centred.
  virtual double contentCenterY() const { return bounds().midY(); }
  // 0.5 for a disabled row that dims, else 1.
  virtual double foregroundAlpha() const { return !isEnabled() && dimsWhenDisabled_ ? 0.5 : 1; }
  TextBoxes textBoxes() const;
  // How much taller than its one-line box a kept host end (label or
  // subtitle) needs to be at the row's width: above 0 only where the
  // registrable domain takes more than one line at the legible size. A
  // surface adds it to the row's height; the label block stays centred.
  double keptEndsExtraHeight() const;
  // Draws the texts; called by draw after the background.
  virtual void drawContent(ui::GraphicsContext& context);

  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return isEnabled(); }
  void updateTrackingAreas() override;
  void mouseEntered(const ui::Event&) override { hover(); }
  void mouseMoved(const ui::Event&) override { hover(); }
  void mouseExited(const ui::Event&) override { setMenuHighlighted(false); }
  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 protected:
  // The press feedback of an accent row: the shrink runs while the press is
  // tracked, the return to full size when it ends.
  void startTracking(ui::Point at) override;
  void stopTracking(ui::Point last, ui::Point now, bool inside) override;

 private:
  void installSubviews();
  void hover();
  void activate();
  void updateAccessory();

  std::string label_;
  double textSize_ = 13;
  ui::FontWeight textWeight_ = ui::FontWeight::regular;
  ui::TextAlignment textAlignment_ = ui::TextAlignment::left;
  double textInset_ = 33;
  double iconInset_ = 8;
  double iconSize_ = 15;
  ui::Color foregroundColor_;
  std::optional<std::string> subtitle_;
  std::optional<std::string> trailing_;
  ui::ImagePtr rowImage_;
  std::optional<ui::Color> iconBackground_;
  Accessory accessory_;
  Style style_;
  bool dimsWhenDisabled_ = true;
  bool keepsLabelEnd_ = false;
  bool keepsSubtitleEnd_ = false;
  std::function<void()> onHover_;
  std::function<void()> onActivate_;
  bool isCurrent_ = false;
  bool menuHighlighted_ = false;
  ui::Point pointerStart_;
  std::shared_ptr<ui::TrackingArea> tracking_;
  std::shared_ptr<ui::ImageView> iconView_;
  std::shared_ptr<ui::ImageView> indicatorView_;
  std::shared_ptr<NativeSwitch> switchView_;
  std::shared_ptr<NativeChevron> chevron_;
};

}  // namespace tamsel_ui
