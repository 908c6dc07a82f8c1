#pragma once
// The hand-drawn controls every surface is made of: the press-scale
// animation, single-line text drawing with an ellipsis or a fade, wrapping
// labels, the menu row, the layer-drawn switch and turning chevron, the
// rounded menu panel with its web-style box shadow, the loading spinner, hex
// colours and the profile colour slider. They draw through platform/ui and
// follow their view's light or dark appearance. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamselUI/NativePayloadRecords.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/slider.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// The kit's usual animation curve.
inline ui::TimingFunction nativeStandardCurve() { return {0.4, 0, 0.2, 1}; }

// The one way the kit animates a view's scale. The animation lives on the
// view's layer under "nativeScale"; the layer's model transform never changes.
struct NativeScale {
  static void set(ui::View& view, double scale, double duration, const ui::TimingFunction& curve);
};

// One line of text, vertically centred in `rect` at its measured height,
// drawn into the current graphics context (from draw() overrides only). An
// overlong line ends in an ellipsis, or with `fades` fades out over the last
// 18 % of the rectangle instead.
void drawNativeText(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
                    ui::TextAlignment alignment = ui::TextAlignment::left, bool fades = false);

// A wrapping, non-selectable label in the foreground colour.
std::shared_ptr<ui::TextField> nativeLabel(std::string text, double size = 13,
                                           ui::FontWeight weight = ui::FontWeight::regular);

// Selects in the field being edited from `start` for `length` UTF-16 units,
// as a restored reload state asks: each truncated and clamped to the text
// (the length to what follows the start) before it becomes an integer, so a
// value beyond 64 bits or infinite reads as the nearest end; none and NaN
// count as 0. Does nothing while the field has no editor.
void selectNativeText(ui::TextField& field, std::optional<double> start, std::optional<double> length);

// A colour from "#" and six hexadecimal digits, as the host sends colours.
std::optional<ui::Color> colorWithHex(std::string_view hex);

// An on/off switch of two layers, track and thumb. Display only.
class NativeSwitch : public NativeFlippedView {
 public:
  enum class Style { menu, settings };
  struct Timing {
    double duration;
    ui::TimingFunction curve;
  };
  // Size, colours and timing of each style.
  struct Metrics {
    ui::Size size, thumb;
    double travel, trackRadius;
    const ui::Color& (*trackOn)();
    const ui::Color& (*trackOff)();
    const ui::Color& (*thumbOn)();
    const ui::Color& (*thumbOff)();
    double thumbShadowOpacity;
    Timing thumbTiming, trackTiming;
  };
  static const Metrics& metrics(Style style);

  NativeSwitch();
  std::string className() const override { return "NativeSwitch"; }

  // Animates only a real change of value in the same style, in a window,
  // with motion allowed; the first value and a style change jump.
  void set(bool isOn, Style style = Style::menu);
  std::optional<bool> isOn() const { return isOn_; }
  Style style() const { return style_; }
  const std::shared_ptr<ui::Layer>& track() const { return track_; }
  const std::shared_ptr<ui::Layer>& thumb() const { return thumb_; }

  void layout() override;
  void viewDidChangeEffectiveAppearance() override { apply(false); }

 private:
  void apply(bool animated);

  Style style_ = Style::menu;
  std::shared_ptr<ui::Layer> track_ = ui::Layer::make();
  std::shared_ptr<ui::Layer> thumb_ = ui::Layer::make();
  std::optional<bool> isOn_;
};

// An icon drawn as a tinted silhouette that turns by `turn` degrees when open.
class NativeChevron : public NativeFlippedView {
 public:
  NativeChevron(std::string_view iconName, double turn, double duration);
  std::string className() const override { return "NativeChevron"; }

  void set(bool open);
  std::optional<bool> isOpen() const { return open_; }
  const ui::Color& tint() const { return tint_; }
  void setTint(ui::Color tint);
  const ui::ImagePtr& image() const { return image_; }
  void setImage(ui::ImagePtr image);
  const std::shared_ptr<ui::Layer>& glyph() const { return glyph_; }

  void layout() override;
  void viewDidChangeEffectiveAppearance() override { recolor(); }

 private:
  double angle() const;
  void recolor();

  std::shared_ptr<ui::Layer> glyph_ = ui::Layer::make();
  std::shared_ptr<ui::Layer> shape_ = ui::Layer::make();
  double turn_;
  double duration_;
  std::optional<bool> open_;
  ui::Color tint_;
  ui::ImagePtr image_;
};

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

// A drop shadow described like a web box shadow.
struct NativeBoxShadow {
  double y = 0;
  double blur = 0;  // the drawn blur radius is half of it
  double spread = 0;
  double opacity = 0;
  std::optional<double> darkOpacity;  // none: `opacity` in the dark too

  static const NativeBoxShadow sm, md, lg, xl2;
  bool operator==(const NativeBoxShadow&) const = default;
};

// The rounded card menus, popovers, toasts and prompts are drawn on: filled,
// bordered, with a hairline just outside its edge and a box shadow.
class NativeMenuPanel : public NativeFlippedView {
 public:
  static constexpr const char* hairlineName = "edge-hairline";

  explicit NativeMenuPanel(ui::Rect frame = {});
  std::string className() const override { return "NativeMenuPanel"; }

  virtual bool drawsHairline() const { return drawsHairline_; }
  virtual void setDrawsHairline(bool draws);
  virtual double cornerRadius() const { return layer() ? layer()->cornerRadius() : 0; }
  virtual void setCornerRadius(double radius);
  virtual const std::optional<NativeBoxShadow>& boxShadow() const { return boxShadow_; }
  virtual void setBoxShadow(std::optional<NativeBoxShadow> shadow);
  // The shape that casts the shadow for a rectangle; none without a shadow
  // or when the spread leaves nothing.
  virtual std::optional<ui::Path> shadowPath(const ui::Rect& rect) const;
  const std::shared_ptr<ui::Layer>& hairline() const { return hairline_; }

  void viewDidChangeEffectiveAppearance() override { updateColors(); }
  void setFrameSize(ui::Size size) override;
  void layout() override {
    NativeFlippedView::layout();
    placeHairline();
  }

 private:
  void updateColors();
  void placeHairline();

  std::shared_ptr<ui::Layer> hairline_ = ui::Layer::make();
  bool drawsHairline_ = true;
  std::optional<NativeBoxShadow> boxShadow_ = NativeBoxShadow::md;
};

// Which edges of a surface's content stay in place when its size changes.
// A three-quarter ring that turns once a second while on screen, invisible
// for its first 0.15 s each time it comes on screen.
class NativeLoaderSpinner : public NativeFlippedView {
 public:
  explicit NativeLoaderSpinner(ui::Color tint);
  std::string className() const override { return "NativeLoaderSpinner"; }

  const ui::Color& tint() const { return tint_; }
  void setTint(ui::Color tint);
  const std::shared_ptr<ui::ShapeLayer>& shape() const { return shape_; }

  void setHidden(bool hidden) override;
  void layout() override;
  void viewDidChangeEffectiveAppearance() override { updateColor(); }
  void viewDidMoveToWindow() override { updateMotion(); }
  void viewDidHide() override { updateMotion(); }
  void viewDidUnhide() override { updateMotion(); }

 private:
  void updateColor();
  void updateMotion();
  bool turnsFlipped() const;

  std::shared_ptr<ui::ShapeLayer> shape_ = ui::ShapeLayer::make();
  ui::Color tint_;
};

// A slider over the profile colours: its track is a gradient through them,
// one stop per colour; picking one hands its id to `onSelect`.
class NativeProfileColorSlider : public ui::Slider {
 public:
  using Colors = std::vector<NativeAppearanceSnapshotColorsItem>;

  NativeProfileColorSlider(Colors colors, const std::optional<std::string>& selected,
                           std::function<void(const std::string&)> onSelect);
  std::string className() const override { return "NativeProfileColorSlider"; }

  const Colors& colors() const { return colors_; }
  // New colours and selection; the range and ticks reset only when the ids change.
  void update(Colors colors, const std::optional<std::string>& selected);
  // The slider's action: reports the colour under the knob.
  void changed();

  // What draw paints, for the current bounds, value and appearance.
  std::vector<ui::Rgba> trackColors() const;
  std::vector<ui::Point> dotCenters() const;
  ui::Point knobCenter() const;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  Colors colors_;
  std::function<void(const std::string&)> onSelect_;
};

}  // namespace tamsel_ui
