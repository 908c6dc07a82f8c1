#include "updater/update-progress/card_view.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/animation.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/window.hpp"

namespace update_progress {

namespace {

constexpr double kBarX = 18, kBarY = 78, kBarWidth = 324, kBarHeight = 5;
constexpr double kStepY = 93, kStepHeight = 15;
constexpr double kDetailWidth = 268;

std::shared_ptr<ui::TextField> makeLabel(const std::string& text, ui::Font font, ui::Color colour, ui::Rect frame) {
  auto field = ui::TextField::labelWithString(text);
  field->setFont(std::move(font));
  field->setTextColor(std::move(colour));
  field->setFrame(frame);
  return field;
}

// 33 by 33 points with corners of 16 and caps of 16: stretched over the
// card it rounds the corners and nothing else.
ui::ImagePtr roundedMask() {
  auto mask = ui::drawImage({33, 33}, 2, false, [](ui::GraphicsContext& g) {
    g.fill(ui::Path::roundedRect({0, 0, 33, 33}, 16, 16), {0, 0, 0, 1});
  });
  mask->setCapInsets({16, 16, 16, 16});
  mask->setResizingMode(0);
  return mask;
}

}  // namespace

const ui::Color& accent() {
  static const ui::Color colour = ui::Color::srgb(238 / 255.0, 90 / 255.0, 50 / 255.0);
  return colour;
}

std::shared_ptr<StepView> StepView::make(std::string pendingTitle, std::string doneTitle) {
  auto step = std::make_shared<StepView>(std::move(pendingTitle), std::move(doneTitle));
  step->addSubview(step->label_);
  return step;
}

StepView::StepView(std::string pendingTitle, std::string doneTitle)
    : FlippedView(ui::Rect{}), pendingTitle_(std::move(pendingTitle)), doneTitle_(std::move(doneTitle)) {
  setWantsLayer(true);
  dot_ = ui::Layer::make();
  {
    ui::TransactionScope quiet(true);
    dot_->setFrame({0, 4, 7, 7});
    dot_->setCornerRadius(3.5);
    dot_->setBorderWidth(1.3);
  }
  layer()->addSublayer(dot_);
  label_ = makeLabel("", ui::Font::systemFont(11.5), ui::Color::secondaryLabelColor(), {12, 0, 100, 15});
}

void StepView::render(StepState state) {
  const ui::Appearance appearance = effectiveAppearance();
  ui::Color text = ui::Color::secondaryLabelColor();
  ui::Font font = ui::Font::systemFont(11.5);
  std::optional<ui::Rgba> fill = ui::Rgba{0, 0, 0, 0};
  switch (state) {
    case StepState::pending: break;
    case StepState::current:
      text = accent();
      font = ui::Font::systemFont(11.5, ui::FontWeight::semibold);
      fill = accent().resolved(appearance);
      break;
    case StepState::done:
      text = ui::Color::labelColor();
      fill = ui::Color::labelColor().resolved(appearance);
      break;
  }
  label_->setStringValue(state == StepState::done ? doneTitle_ : pendingTitle_);
  label_->setFont(font);
  label_->setTextColor(text);
  {
    ui::TransactionScope quiet(true);
    dot_->setBackgroundColor(fill);
    dot_->setBorderColor(text.resolved(appearance));
  }
  const ui::Size fitted = label_->intrinsicContentSize();
  label_->setFrame({12, 0, fitted.width, fitted.height});
}

double StepView::fittingWidth() const { return std::ceil(label_->intrinsicContentSize().width) + 12; }

std::shared_ptr<CardView> CardView::make(ui::ImagePtr icon, const std::string& version,
                                         const ui::Appearance& appearance) {
  auto card = std::make_shared<CardView>(version, appearance);
  card->build(std::move(icon), appearance);
  return card;
}

CardView::CardView(const std::string& version, const ui::Appearance& appearance)
    : VisualEffectView(ui::Rect{0, 0, size.width, size.height}) {
  installingDetail_ = version.empty() ? "Installing the update\u2026" : "Installing version " + version + "\u2026";
  content_ = std::make_shared<FlippedView>(ui::Rect{0, 0, size.width, size.height});
  titleLabel_ = makeLabel("Updating Tamsel", ui::Font::systemFont(14, ui::FontWeight::semibold),
                          ui::Color::labelColor(), {74, 22, kDetailWidth, 18});
  detailLabel_ =
      makeLabel("", ui::Font::systemFont(12.5), ui::Color::secondaryLabelColor(), {74, 42, kDetailWidth, 17});
  detailLabel_->setLineBreakMode(ui::LineBreakMode::truncatingTail);
  bar_ = std::make_shared<FlippedView>(ui::Rect{kBarX, kBarY, kBarWidth, kBarHeight});
  track_ = ui::Layer::make();
  fill_ = ui::Layer::make();
  steps_ = {StepView::make("Preparing", "Prepared"), StepView::make("Installing", "Installed"),
            StepView::make("Reopening", "Reopened")};

  setAppearance(appearance);
  setMaterial(ui::VisualEffectMaterial::popover);
  setBlendingMode(ui::VisualEffectBlendingMode::behindWindow);
  setState(ui::VisualEffectState::active);
  setMaskImage(roundedMask());
}

void CardView::build(ui::ImagePtr icon, const ui::Appearance& appearance) {
  // The tint and the track are resolved once: the appearance is fixed by the
  // command line for the card's life.
  auto tint = std::make_shared<ui::View>(bounds());
  tint->setWantsLayer(true);
  ui::TransactionScope quiet(true);
  tint->layer()->setBackgroundColor(ui::Color::windowBackgroundColor().resolved(appearance).withAlpha(0.72));
  addSubview(tint);
  addSubview(content_);

  auto iconView = std::make_shared<ui::ImageView>(ui::Rect{18, 18, 44, 44});
  iconView->setImage(std::move(icon));
  content_->addSubview(iconView);
  content_->addSubview(titleLabel_);
  content_->addSubview(detailLabel_);

  bar_->setWantsLayer(true);
  track_->setFrame(bar_->bounds());
  track_->setCornerRadius(2.5);
  track_->setBackgroundColor(ui::Color::labelColor().resolved(appearance).withAlpha(0.09));
  fill_->setFrame({0, 0, 0, kBarHeight});
  fill_->setCornerRadius(2.5);
  fill_->setBackgroundColor(accent().resolved(appearance));
  bar_->layer()->addSublayer(track_);
  bar_->layer()->addSublayer(fill_);
  content_->addSubview(bar_);
  for (const auto& step : steps_) content_->addSubview(step);
}

void CardView::show(Stage stage) {
  switch (stage) {
    case Stage::saving: detailLabel_->setStringValue("Preparing the update\u2026"); break;
    case Stage::installing: detailLabel_->setStringValue(installingDetail_); break;
    case Stage::reopening: detailLabel_->setStringValue("Opening Tamsel\u2026"); break;
  }
  const int raw = static_cast<int>(stage);
  for (int i = 0; i < 3; ++i)
    steps_[i]->render(i < raw ? StepState::done : i == raw ? StepState::current : StepState::pending);
  std::array<double, 3> widths{};
  for (int i = 0; i < 3; ++i) widths[i] = steps_[i]->fittingWidth();
  // First under the bar's left end, second centred, third ending at its right end.
  const double xs[3] = {kBarX, std::round(kBarX + (kBarWidth - widths[1]) / 2),
                        std::round(kBarX + kBarWidth - widths[2])};
  for (int i = 0; i < 3; ++i) steps_[i]->setFrame({xs[i], kStepY, widths[i], kStepHeight});
}

void CardView::setProgress(double fraction) {
  ui::TransactionScope quiet(true);
  const double width = fraction <= 0 ? 0 : std::min(fraction, 1.0) * kBarWidth;
  fill_->setFrame({0, 0, width, kBarHeight});
}

void CardView::showSlowInstall() { detailLabel_->setStringValue("macOS is still checking the update\u2026"); }

void CardView::showStalled(const std::shared_ptr<ui::Button>& openButton,
                           const std::shared_ptr<ui::Button>& closeButton) {
  titleLabel_->setStringValue("Tamsel didn\u2019t reopen");
  detailLabel_->setStringValue("Open it again to pick up where you left off.");
  bar_->setHidden(true);
  for (const auto& step : steps_) step->setHidden(true);
  const ui::Rect open{210, 82, 132, 28};
  openButton->setFrame(open);
  closeButton->setFrame({open.minX() - 8 - 80, 82, 80, 28});
  content_->addSubview(closeButton);
  content_->addSubview(openButton);
}

std::shared_ptr<ui::View> CardView::hitTest(ui::Point point) {
  auto hit = VisualEffectView::hitTest(point);
  if (!hit) return nullptr;
  if (std::dynamic_pointer_cast<ui::Button>(hit)) return hit;
  return sharedView();
}

void CardView::mouseDown(const ui::Event& event) {
  if (auto window = this->window()) window->performDrag(event);
}

}  // namespace update_progress
