#include "addons/fillsheet/mac/prompt.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/text/utf16.hpp"

namespace fillsheet {
namespace {

constexpr double kMinWidth = 300, kMaxWidth = 440;
constexpr double kMargin = 16, kButtonGap = 8;
constexpr const char* kReturn = "\r";
constexpr const char* kEscape = "\x1b";

// Stable sort position of a role: leading buttons, then cancel, then default.
int RolePosition(PromptButtonRole role) {
  switch (role) {
    case PromptButtonRole::normal:
    case PromptButtonRole::destructive: return 0;
    case PromptButtonRole::cancel: return 1;
    case PromptButtonRole::defaultRole: return 2;
  }
  return 0;
}

bool IsEditable(const std::shared_ptr<ui::View>& control) {
  auto field = std::dynamic_pointer_cast<ui::TextField>(control);
  return field && field->isEditable();
}

ui::Size IntrinsicSize(const ui::View& view) { return view.intrinsicContentSize(); }

}  // namespace

std::map<int32_t, std::shared_ptr<AFPromptController>>& Prompts() {
  static std::once_flag once;
  static std::map<int32_t, std::shared_ptr<AFPromptController>>* prompts;
  std::call_once(once, [] { prompts = new std::map<int32_t, std::shared_ptr<AFPromptController>>(); });
  return *prompts;
}

AFPromptController::AFPromptController(int32_t promptId, const std::shared_ptr<ui::Window>& parent,
                                       std::shared_ptr<EventSink> sink)
    : AFPanelHost(parent, AFPanel::panelAllowingKey(false), std::move(sink)), promptId_(promptId) {}

std::shared_ptr<AFPromptController> AFPromptController::make(int32_t promptId,
                                                             const std::shared_ptr<ui::Window>& parent,
                                                             const PromptOptions& options,
                                                             std::shared_ptr<EventSink> sink) {
  auto controller = makeHost<AFPromptController>(promptId, parent, std::move(sink));
  controller->build(options);
  return controller;
}

void AFPromptController::build(const PromptOptions& options) {
  auto& p = *panel();
  p.setBecomesKeyOnlyIfNeeded(true);
  p.setTitle(ToUtf8(options.title));
  p.setAccessibilitySubrole("AXDialog");
  std::weak_ptr<AFPromptController> weak = std::static_pointer_cast<AFPromptController>(shared_from_this());
  p.setOnEscape([weak] {
    if (auto self = weak.lock()) self->pressCancelButton();
  });
  ui::Size size = p.contentView()->bounds().size;
  root_ = std::make_shared<AFFlippedView>(ui::Rect{0, 0, size.width, size.height});
  title_ = WrappingLabel(options.title, ui::Font::systemFont(13, ui::FontWeight::semibold), ui::Color::labelColor(), 3);
  root_->addSubview(title_);
  error_ = WrappingLabel(std::nullopt, ui::Font::systemFont(12), ui::Color::systemRed(), 3);
  error_->setHidden(true);
  root_->addSubview(error_);
  spinner_ = SmallSpinner("In progress");
  root_->addSubview(spinner_);
  InstallBackground(p, root_, FloatingCornerRadius());
  shownTitle_ = options.title;
  setFields(options.fields);
  setButtons(options.buttons);
  layoutPanel();
}

namespace {

// What a field shows of itself: its label and kind, and the text of a
// read-only one (an editable field's text is the user's, and a check box's
// tick is theirs to change).
bool SameShownFields(const std::vector<PromptField>& a, const std::vector<PromptField>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PromptField& x, const PromptField& y) {
    return x.label == y.label && x.kind == y.kind && (x.kind != PromptFieldKind::readonly || x.value == y.value);
  });
}

bool SameButtons(const std::vector<PromptButton>& a, const std::vector<PromptButton>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PromptButton& x, const PromptButton& y) {
    return x.id == y.id && x.title == y.title && x.role == y.role;
  });
}

}  // namespace

void AFPromptController::present() {
  pressGuard_.arm();
  attachFloating(true);
  // Showing a prompt never takes the keyboard from where the user is typing.
  panel()->makeFirstResponder(nullptr);
}

std::shared_ptr<ui::View> AFPromptController::controlForField(const PromptField& field) {
  std::string label = ToUtf8(field.label);
  if (field.kind == PromptFieldKind::readonly) {
    auto control = SingleLineLabel(field.value, ui::Font::systemFont(13), ui::Color::labelColor());
    control->setPlaceholderString(label);
    SetAccessibilityLabel(*control, label);
    return control;
  }
  if (field.kind == PromptFieldKind::checkbox) {
    auto box = std::make_shared<AFButton>();
    box->setButtonType(ui::ButtonType::switchButton);
    box->setTitle(label);
    box->setState(field.value == u"true" ? ui::ControlState::on : ui::ControlState::off);
    box->setLineBreakMode(ui::LineBreakMode::wordWrapping);
    box->setUsesSingleLineMode(false);
    box->setBordered(false);
    SetAccessibilityLabel(*box, label);
    return box;
  }
  std::shared_ptr<ui::TextField> control;
  if (field.kind == PromptFieldKind::secure)
    control = std::make_shared<AFPromptSecureField>();
  else
    control = std::make_shared<AFPromptTextField>();
  control->setStringValue(ToUtf8(field.value));
  control->setPlaceholderString(label);
  control->setFont(ui::Font::systemFont(13));
  control->setBezeled(true);
  control->setEditable(true);
  control->setSelectable(true);
  control->setMaximumNumberOfLines(1);
  control->setLineBreakMode(ui::LineBreakMode::truncatingHead);
  control->setDelegate(std::static_pointer_cast<AFPromptController>(shared_from_this()));
  SetAccessibilityLabel(*control, label);
  return control;
}

void AFPromptController::setFields(const std::vector<PromptField>& fields) {
  shownFields_ = fields;
  auto focused = focusedFieldId();
  for (auto& f : fields_) f.control->removeFromSuperview();
  fields_.clear();
  bool editable = false;
  for (const auto& field : fields) {
    auto control = controlForField(field);
    root_->addSubview(control);
    editable = editable || IsEditable(control);
    fields_.push_back({field.id, control});
  }
  panel()->setAllowsKey(editable);
  if (!focused) return;
  // With duplicate ids the last editable one ends up holding the keyboard.
  for (auto& f : fields_)
    if (SameText(f.id, focused) && IsEditable(f.control)) panel()->makeFirstResponder(f.control);
}

std::optional<std::u16string> AFPromptController::focusedFieldId() const {
  auto responder = panel()->firstResponder();
  for (auto& f : fields_) {
    if (f.control == responder) return f.id;
    if (auto field = std::dynamic_pointer_cast<ui::TextField>(f.control);
        field && field->currentEditor() && field->currentEditor() == responder)
      return f.id;
  }
  return std::nullopt;
}

void AFPromptController::setButtons(const std::vector<PromptButton>& buttons) {
  shownButtons_ = buttons;
  for (auto& b : leadingButtons_) b->removeFromSuperview();
  for (auto& b : trailingButtons_) b->removeFromSuperview();
  leadingButtons_.clear();
  trailingButtons_.clear();
  std::vector<PromptButton> sorted = buttons;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return RolePosition(a.role) < RolePosition(b.role); });
  std::weak_ptr<AFPromptController> weak = std::static_pointer_cast<AFPromptController>(shared_from_this());
  bool hasReturn = false, hasEscape = false;
  for (const auto& model : sorted) {
    auto button = std::make_shared<AFButton>();
    button->setTitle(ToUtf8(model.title));
    button->setIdentifier(ToUtf8(model.id));
    button->setBezelStyle(ui::BezelStyle::rounded);
    button->setControlSize(ui::ControlSize::regular);
    button->setEnabled(!busy_);
    button->setAction([weak, id = model.id] {
      if (auto self = weak.lock()) self->buttonClicked(id);
    });
    switch (model.role) {
      case PromptButtonRole::defaultRole:
        if (!hasReturn) button->setKeyEquivalent(kReturn), hasReturn = true;
        trailingButtons_.push_back(button);
        break;
      case PromptButtonRole::cancel:
        if (!hasEscape) button->setKeyEquivalent(kEscape), hasEscape = true;
        trailingButtons_.push_back(button);
        break;
      case PromptButtonRole::normal: leadingButtons_.push_back(button); break;
      case PromptButtonRole::destructive:
        button->setHasDestructiveAction(true);
        styleDestructiveButton(*button);
        leadingButtons_.push_back(button);
        break;
    }
    root_->addSubview(button);
  }
}

void AFPromptController::styleDestructiveButton(AFButton& button) {
  std::string title = button.title();
  if (!button.isEnabled()) return button.setTitle(std::move(title));
  ui::TextAttributes red;
  red.foregroundColor = ui::Color::systemRed();
  button.setAttributedTitle(ui::AttributedString(std::move(title), red));
}

double AFPromptController::buttonsWidth() const {
  double width = 0;
  for (auto& b : leadingButtons_) width += IntrinsicSize(*b).width + kButtonGap;
  for (auto& b : trailingButtons_) width += IntrinsicSize(*b).width + kButtonGap;
  return width;
}

void AFPromptController::layoutPanel() {
  double W = std::clamp(buttonsWidth() + 56, kMinWidth, kMaxWidth);
  double CW = W - 2 * kMargin;
  double titleHeight = TextHeight(*title_, CW);
  title_->setFrame({kMargin, kMargin, CW, titleHeight});
  double y = kMargin + titleHeight;
  if (!fields_.empty()) {
    y += 12;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      auto& control = fields_[i].control;
      double h = 0;
      if (auto box = std::dynamic_pointer_cast<ui::Button>(control))
        h = TextHeight(*box, CW);
      else
        h = IntrinsicSize(*control).height;
      control->setFrame({kMargin, y, CW, h});
      y += h;
      if (i + 1 < fields_.size()) y += 8;
    }
  }
  if (!error_->isHidden()) {
    y += 12;
    double h = TextHeight(*error_, CW);
    error_->setFrame({kMargin, y, CW, h});
    y += h;
  }
  double BH = 0;
  for (auto& b : leadingButtons_) BH = std::max(BH, IntrinsicSize(*b).height);
  for (auto& b : trailingButtons_) BH = std::max(BH, IntrinsicSize(*b).height);
  y += 16;
  double x = kMargin;
  for (auto& b : leadingButtons_) {
    double w = IntrinsicSize(*b).width;
    b->setFrame({x, y, w, BH});
    x += w + kButtonGap;
  }
  x = W - kMargin;
  for (auto it = trailingButtons_.rbegin(); it != trailingButtons_.rend(); ++it) {
    double w = IntrinsicSize(**it).width;
    x -= w;
    (*it)->setFrame({x, y, w, BH});
    x -= kButtonGap;
  }
  if (trailingButtons_.empty()) x = W - kMargin;
  ui::Size s = spinner_->frame().size;
  BH = std::max(BH, s.height);
  spinner_->setFrame({x - s.width, y + std::floor((BH - s.height) / 2), s.width, s.height});
  ui::Rect frame = panel()->frame();
  panel()->setFrame({frame.origin.x, frame.origin.y, W, y + BH + kMargin});
  restack();
  panel()->invalidateShadow();
}

void AFPromptController::applyUpdate(const PromptUpdate& update) {
  // Other words, fields or answers under the pointer are a new question:
  // presses wait for it as for the first.
  if ((update.title && *update.title != shownTitle_) ||
      (update.fields && !SameShownFields(*update.fields, shownFields_)) ||
      (update.buttons && !SameButtons(*update.buttons, shownButtons_)))
    pressGuard_.arm();
  if (update.title) shownTitle_ = *update.title;
  if (update.title) {
    title_->setStringValue(ToUtf8(*update.title));
    panel()->setTitle(ToUtf8(*update.title));
  }
  if (update.hasError) {
    std::string text = update.error ? ToUtf8(*update.error) : std::string();
    error_->setStringValue(text);
    error_->setHidden(text.empty());
    Announce(text);
  }
  if (update.busy) setBusy(*update.busy);
  if (update.fields) setFields(*update.fields);
  if (update.buttons) setButtons(*update.buttons);
  layoutPanel();
}

void AFPromptController::setBusy(bool busy) {
  busy_ = busy;
  for (auto& b : trailingButtons_) b->setEnabled(!busy);
  for (auto& b : leadingButtons_) {
    b->setEnabled(!busy);
    if (b->hasDestructiveAction()) styleDestructiveButton(*b);
  }
  if (busy)
    spinner_->startAnimation();
  else
    stopSpinner();
}

bool AFPromptController::doCommandBySelector(ui::TextField&, const std::string& selector) {
  if (selector != "insertNewline:") return false;
  // Return in a field only ever presses the default button.
  auto buttons = trailingButtons_;  // the press may replace them
  for (auto& b : buttons)
    if (b->keyEquivalent() == kReturn) b->performClick();
  return true;
}

void AFPromptController::pressCancelButton() {
  auto buttons = trailingButtons_;
  for (auto& b : buttons)
    if (b->keyEquivalent() == kEscape) {
      // Escape only ever declines: it is never held back.
      escaping_ = true;
      b->performClick();
      escaping_ = false;
      return;
    }
}

void AFPromptController::buttonClicked(const std::u16string& buttonId) {
  if (!escaping_ && !pressGuard_.elapsed()) return;
  PanelEvent::Properties values;
  for (auto& f : fields_) {
    if (auto box = std::dynamic_pointer_cast<ui::Button>(f.control))
      values.emplace_back(f.id, box->state() == ui::ControlState::on ? u"true" : u"false");
    else if (auto field = std::dynamic_pointer_cast<ui::TextField>(f.control))
      values.emplace_back(f.id, utf16::from_utf8(field->stringValue()));
  }
  PanelEvent event{"button", {}};
  event.fields.emplace_back("id", buttonId);
  event.fields.emplace_back("values", std::move(values));
  sink()->Send(std::move(event));
}

void AFPromptController::stopSpinner() { spinner_->stopAnimation(); }

void AFPromptController::sendClosedEvent() { sink()->Send(PanelEvent{"closed", {}}); }

void AFPromptController::closedItself() {
  stopSpinner();
  Prompts().erase(promptId_);
}

int32_t ShowPrompt(const std::shared_ptr<ui::Window>& window, const PromptOptions& options,
                   std::shared_ptr<EventSink> sink) {
  static int32_t nextId = 1;
  int32_t id = nextId++;
  auto controller = AFPromptController::make(id, window, options, std::move(sink));
  Prompts()[id] = controller;
  controller->present();
  return id;
}

void UpdatePrompt(int32_t id, const PromptUpdate& update) {
  auto it = Prompts().find(id);
  if (it == Prompts().end()) return;
  auto controller = it->second;
  controller->applyUpdate(update);
}

void HidePrompt(int32_t id) {
  auto it = Prompts().find(id);
  if (it == Prompts().end()) return;
  auto controller = std::move(it->second);
  Prompts().erase(it);
  controller->stopSpinner();
  controller->close();
}

void HideAllPrompts() {
  std::vector<int32_t> ids;
  for (auto& [id, controller] : Prompts()) ids.push_back(id);
  for (int32_t id : ids) HidePrompt(id);
}

}  // namespace fillsheet
