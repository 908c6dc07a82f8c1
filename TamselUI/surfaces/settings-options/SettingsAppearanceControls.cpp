#include "TamselUI/surfaces/settings-options/SettingsAppearanceControls.hpp"

#include <algorithm>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

bool reducesMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

// The curve the card's lift (scale and shadow) moves on.
const ui::TimingFunction kLiftCurve{0.22, 1, 0.36, 1};
constexpr double kLiftDuration = 0.3;
constexpr double kLiftShadow = 0.05;

// A view's backing layer is not a sublayer of its superview's here: the
// superview's orientation stands for the superlayer's.
bool superlayerFlipped(const ui::View& view) {
  if (auto layer = view.layer())
    if (auto super = layer->superlayer()) return super->contentsAreFlipped();
  auto super = view.superview();
  return super && super->isFlipped();
}

}  // namespace

// SettingsThemeOption

std::shared_ptr<SettingsThemeOption> SettingsThemeOption::make(std::string title, std::string_view icon, bool selected,
                                                               std::function<void()> action) {
  auto option = NativeMenuRow::make<SettingsThemeOption>(std::move(title), icon, selected, std::move(action));
  option->addSubview(option->glyph_);
  return option;
}

SettingsThemeOption::SettingsThemeOption(std::string title, std::string_view icon, bool selected,
                                         std::function<void()> action)
    : NativeMenuRow(std::move(title), std::nullopt, nullptr, std::move(action)) {
  NativeMenuRow::setIsCurrent(selected);
  glyph_->setImage(NativeIcons::image(icon));
  glyph_->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  glyph_->setAccessibilityElement(false);
  setAccessibilityValue(selected);
}

void SettingsThemeOption::layout() {
  NativeMenuRow::layout();
  double labelWidth = ui::measureText(label(), ui::Font::systemFont(14)).width;
  // Glyph, a 6-point gap and the label centred as one group.
  glyph_->setFrame({(bounds().width() - labelWidth - 22) * 0.5, 8, 16, 16});
}

void SettingsThemeOption::draw(ui::GraphicsContext&, const ui::Rect&) {
  const ui::Color& color = isCurrent() || menuHighlighted() ? tamselForeground() : tamselMuted();
  glyph_->setContentTintColor(color);
  double x = glyph_->frame().maxX() + 6;
  drawNativeText(label(), {x, 6, bounds().width() - x, 20}, ui::Font::systemFont(14), color);
}

// SettingsThemePicker

std::shared_ptr<SettingsThemePicker> SettingsThemePicker::make(const std::string& selected,
                                                               std::function<void(const std::string&)> onSelect) {
  auto picker = std::make_shared<SettingsThemePicker>(std::move(onSelect));
  for (const Choice& choice : kChoices) {
    std::string id = choice.id;
    picker->ids_.push_back(id);
    picker->options_.push_back(
        SettingsThemeOption::make(choice.label, choice.icon, id == selected, [onSelect = picker->onSelect_, id] {
          if (onSelect) onSelect(id);
        }));
  }
  picker->setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    picker->pill_->setCornerRadius(16);
  }
  for (const auto& option : picker->options_) picker->addSubview(option);
  // Above the drawn track, below the segments.
  picker->layer()->insertSublayer(picker->pill_, 0);
  picker->update(selected);
  return picker;
}

SettingsThemePicker::SettingsThemePicker(std::function<void(const std::string&)> onSelect)
    : onSelect_(std::move(onSelect)) {}

ui::Rect SettingsThemePicker::pillFrame(std::size_t index) const {
  double w = (bounds().width() - 8) / 3;
  return {4 + static_cast<double>(index) * w, 4, w, 32};
}

void SettingsThemePicker::update(const std::string& selected) {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    options_[i]->setIsCurrent(ids_[i] == selected);
    options_[i]->setAccessibilityValue(ids_[i] == selected);
  }
  auto found = std::find(ids_.begin(), ids_.end(), selected);
  std::size_t target = found == ids_.end() ? 0 : static_cast<std::size_t>(found - ids_.begin());
  if (pillIndex_ == target) return;
  bool animated = pillIndex_.has_value() && window() && !reducesMotion();
  pillIndex_ = target;
  ui::Transaction::begin();
  ui::Transaction::setDisableActions(!animated);
  ui::Transaction::setAnimationDuration(0.2);
  ui::Transaction::setAnimationTimingFunction(ui::TimingFunction{0, 0, 0.2, 1});
  pill_->setFrame(pillFrame(target));
  ui::Transaction::commit();
}

void SettingsThemePicker::layout() {
  NativeFlippedView::layout();
  for (std::size_t i = 0; i < options_.size(); ++i) options_[i]->setFrame(pillFrame(i));
  ui::TransactionScope quiet(true);
  pill_->setFrame(pillFrame(pillIndex_.value_or(0)));
  colorPill();
}

void SettingsThemePicker::colorPill() {
  performWithEffectiveAppearance([&] {
    pill_->setBackgroundColor(tamselCard().cgColor());
    pill_->setBorderColor(tamselBorder().cgColor());
  });
  pill_->setBorderWidth(effectiveAppearance().isDark() ? 1 : 0);
}

void SettingsThemePicker::viewDidChangeEffectiveAppearance() {
  NativeFlippedView::viewDidChangeEffectiveAppearance();
  ui::TransactionScope quiet(true);
  colorPill();
}

void SettingsThemePicker::draw(ui::GraphicsContext& context, const ui::Rect&) {
  context.fill(ui::Path::roundedRect(bounds(), 20, 20), tamselHover().cgColor());
}

// SettingsLayoutOption

std::shared_ptr<SettingsLayoutOption> SettingsLayoutOption::make(std::string title, std::string asset, bool selected,
                                                                 ui::Color chrome, std::function<void()> action) {
  auto option = NativeMenuRow::make<SettingsLayoutOption>(std::move(title), std::move(asset), selected,
                                                          std::move(chrome), std::move(action));
  option->install();
  return option;
}

SettingsLayoutOption::SettingsLayoutOption(std::string title, std::string asset, bool selected, ui::Color chrome,
                                           std::function<void()> action)
    : NativeMenuRow(std::move(title), std::nullopt, nullptr, std::move(action)), asset_(std::move(asset)) {
  setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    radio_->setLineWidth(1.5);
    radioDot_->setCornerRadius(3);
    layer()->setShadowColor(ui::Rgba{0, 0, 0, 1});
    layer()->setShadowRadius(1);
    layer()->setShadowOpacity(0);
  }
  setIsCurrent(selected);
  setAccessibilityValue(selected);

  preview_->setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    preview_->layer()->setMasksToBounds(true);
    preview_->layer()->setCornerRadius(6);
    // The preview's top-left corner, in its flipped coordinates.
    preview_->layer()->setMaskedCorners(ui::Path::minXMinYCorner);
    preview_->layer()->setBorderWidth(1);
  }
  chromeImage_->setImage(NativeIcons::image("layout-" + asset_ + "-mask"));
  chromeImage_->setContentTintColor(std::move(chrome));
  for (const auto& image : {chromeImage_, detailImage_}) {
    image->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
    image->setAccessibilityElement(false);
  }
}

void SettingsLayoutOption::install() {
  preview_->addSubview(chromeImage_);
  preview_->addSubview(detailImage_);
  addSubview(preview_);
  layer()->addSublayer(radio_);
  layer()->addSublayer(radioDot_);
  updatePreviewAppearance();
  updateRadio();
}

bool SettingsLayoutOption::isDark() const { return effectiveAppearance().isDark(); }

void SettingsLayoutOption::setIsCurrent(bool current) {
  NativeMenuRow::setIsCurrent(current);
  updateRadio();
  updateShadow();
}

void SettingsLayoutOption::updateChrome(const ui::Color& chrome) { chromeImage_->setContentTintColor(chrome); }

void SettingsLayoutOption::updateRadio() {
  bool current = isCurrent();
  bool animated = radioShown_ && *radioShown_ != current && window() && !reducesMotion();
  radioShown_ = current;
  performWithEffectiveAppearance([&] {
    {
      ui::TransactionScope fade(0.15, ui::TimingFunction{0.4, 0, 0.2, 1});
      ui::Transaction::setDisableActions(!animated);
      radio_->setFillColor(current ? tamselForeground().cgColor() : ui::Rgba{0, 0, 0, 0});
      radio_->setStrokeColor(current ? tamselForeground().cgColor() : tamselMuted().cgColor().withAlpha(0.3));
    }
    ui::TransactionScope quiet(true);
    radioDot_->setBackgroundColor(tamselBackground().cgColor());
    radioDot_->setHidden(!current);
  });
}

void SettingsLayoutOption::updateShadow() {
  const auto& own = layer();
  if (!own) return;
  double target = isCurrent() || hovering_ ? kLiftShadow : 0;
  if (own->shadowOpacity() == target) return;
  if (window() && !reducesMotion()) {
    ui::BasicAnimation fade("shadowOpacity");
    fade.fromValue = own->presentation()->shadowOpacity();
    fade.toValue = target;
    fade.duration = kLiftDuration;
    fade.timingFunction = kLiftCurve;
    own->addAnimation(fade, "shadowOpacity");
  }
  ui::TransactionScope quiet(true);
  own->setShadowOpacity(target);
}

void SettingsLayoutOption::updatePreviewAppearance() {
  bool dark = isDark();
  ui::TransactionScope quiet(true);
  const auto& l = preview_->layer();
  l->setBackgroundColor(dark ? ui::Rgba{43 / 255.0, 43 / 255.0, 43 / 255.0, 1} : ui::Rgba{1, 1, 1, 1});
  performWithEffectiveAppearance([&] { l->setBorderColor(tamselBorder().cgColor().withAlpha(0.6)); });
  detailImage_->setImage(NativeIcons::image("layout-" + asset_ + (dark ? "-dark" : "-light")));
}

void SettingsLayoutOption::layout() {
  NativeMenuRow::layout();
  double width = bounds().width();
  // The preview ends 2 points short of the right and bottom edges, where the
  // card's stroke begins.
  preview_->setFrame({10, 28, width - 12, 54});
  // The picture is enlarged so that only its top-left part shows.
  double w = (preview_->bounds().width() - 2) * 1.8, h = w * 120 / 325;
  chromeImage_->setFrame({1, 1, w, h});
  detailImage_->setFrame({1, 1, w, h});
  ui::TransactionScope quiet(true);
  radio_->setFrame({width - 23.25, 9.75, 12.5, 12.5});
  radio_->setPath(ui::Path::ellipse({0, 0, 12.5, 12.5}));
  radioDot_->setFrame({width - 20, 13, 6, 6});
  layer()->setShadowPath(ui::Path::roundedRect(bounds(), 8, 8));
  // One point downward on screen.
  layer()->setShadowOffset({0, superlayerFlipped(*this) ? 1.0 : -1.0});
}

void SettingsLayoutOption::draw(ui::GraphicsContext& context, const ui::Rect&) {
  ui::Rect b = bounds();
  context.fill(ui::Path::roundedRect(b, 8, 8), tamselCard().cgColor());
  bool dark = isDark();
  ui::Rgba stroke = isCurrent() ? tamselForeground().cgColor().withAlpha(dark ? 0.7 : 0.8)
                                : tamselBorder().cgColor().withAlpha(dark ? 0.8 : 1.0);
  context.stroke(ui::Path::roundedRect(b.insetBy(1, 1), 7, 7), stroke, 2);
  drawNativeText(label(), {10, 8, b.width() - 44, 16}, ui::Font::systemFont(10, ui::FontWeight::medium),
                 tamselForeground());
}

void SettingsLayoutOption::viewDidChangeEffectiveAppearance() {
  NativeMenuRow::viewDidChangeEffectiveAppearance();
  updatePreviewAppearance();
  // Re-resolved in the new appearance without a cross-fade.
  radioShown_.reset();
  updateRadio();
}

void SettingsLayoutOption::mouseEntered(const ui::Event& event) {
  NativeMenuRow::mouseEntered(event);
  if (hovering_) return;
  hovering_ = true;
  NativeScale::set(*this, 1.012, kLiftDuration, kLiftCurve);
  updateShadow();
}

void SettingsLayoutOption::mouseExited(const ui::Event& event) {
  NativeMenuRow::mouseExited(event);
  if (!hovering_) return;
  hovering_ = false;
  NativeScale::set(*this, 1, kLiftDuration, kLiftCurve);
  updateShadow();
}

// SettingsLayoutPicker

std::shared_ptr<SettingsLayoutPicker> SettingsLayoutPicker::make(const std::string& orientation,
                                                                 const ui::Color& chrome,
                                                                 std::function<void(const std::string&)> onSelect) {
  auto picker = std::make_shared<SettingsLayoutPicker>(std::move(onSelect));
  bool classic = orientation == "horizontal";
  for (std::size_t i = 0; i < kChoices.size(); ++i) {
    std::string id = kChoices[i].id;
    picker->choices_.push_back(SettingsLayoutOption::make(
        kChoices[i].label, kChoices[i].asset, i == 0 ? classic : !classic, chrome, [onSelect = picker->onSelect_, id] {
          if (onSelect) onSelect(id);
        }));
  }
  for (const auto& choice : picker->choices_) picker->addSubview(choice);
  return picker;
}

SettingsLayoutPicker::SettingsLayoutPicker(std::function<void(const std::string&)> onSelect)
    : onSelect_(std::move(onSelect)) {}

void SettingsLayoutPicker::update(const std::string& orientation, const ui::Color& chrome) {
  bool classic = orientation == "horizontal";
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    bool current = i == 0 ? classic : !classic;
    // The option's own setter runs its radio and shadow updates.
    choices_[i]->setIsCurrent(current);
    choices_[i]->setAccessibilityValue(current);
    choices_[i]->updateChrome(chrome);
  }
}

void SettingsLayoutPicker::layout() {
  NativeFlippedView::layout();
  if (choices_.empty()) return;
  double w = (bounds().width() - 6) * 0.5;
  for (std::size_t i = 0; i < choices_.size(); ++i) choices_[i]->setFrame({static_cast<double>(i) * (w + 6), 0, w, 84});
}

}  // namespace tamsel_ui
