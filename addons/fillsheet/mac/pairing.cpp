#include "addons/fillsheet/mac/pairing.hpp"

#include <algorithm>
#include <cmath>

#include "common/text/utf16.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace fillsheet {
namespace {

constexpr std::size_t kDigits = 6;
constexpr double kWidth = 302;
// The boxes' x positions: 8 points apart, 14 between the third and the fourth.
constexpr double kBoxX[kDigits] = {20, 64, 108, 158, 202, 246};
constexpr double kBoxWidth = 36;
constexpr const char* kReturn = "\r";

bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

void AFDigitField::mouseDown(const ui::Event& e) {
  ui::TextField::mouseDown(e);
  if (auto editor = currentEditor()) editor->selectAll();
}

std::shared_ptr<AFPairingController>& gPairing() {
  static auto* slot = new std::shared_ptr<AFPairingController>();
  return *slot;
}

AFPairingController::AFPairingController(const std::shared_ptr<ui::Window>& parent, std::shared_ptr<EventSink> sink)
    : AFPanelHost(parent, AFPanel::panelAllowingKey(true), std::move(sink)) {}

std::shared_ptr<AFPairingController> AFPairingController::make(const std::shared_ptr<ui::Window>& parent,
                                                               const PairingOptions& options,
                                                               std::shared_ptr<EventSink> sink) {
  auto controller = makeHost<AFPairingController>(parent, std::move(sink));
  controller->build(options);
  return controller;
}

void AFPairingController::build(const PairingOptions& options) {
  auto self = std::static_pointer_cast<AFPairingController>(shared_from_this());
  std::weak_ptr<AFPairingController> weak = self;
  auto& p = *panel();
  p.setTitle(ToUtf8(options.title));
  p.setAccessibilitySubrole("AXDialog");
  p.setOnEscape([weak] {
    if (auto c = weak.lock()) c->escapePressed();
  });
  ui::Size size = p.contentView()->bounds().size;
  root_ = std::make_shared<AFFlippedView>(ui::Rect{0, 0, size.width, size.height});
  title_ = WrappingLabel(options.title, ui::Font::systemFont(13, ui::FontWeight::semibold), ui::Color::labelColor(), 3);
  title_->setAlignment(ui::TextAlignment::center);
  root_->addSubview(title_);
  for (std::size_t i = 0; i < kDigits; ++i) {
    auto box = std::make_shared<AFDigitField>();
    box->setDelegate(self);
    box->setBezeled(true);
    box->setEditable(true);
    box->setSelectable(true);
    box->setMaximumNumberOfLines(1);
    box->setAlignment(ui::TextAlignment::center);
    box->setFont(ui::Font::monospacedDigitSystemFont(20));
    SetAccessibilityLabel(*box, "Digit " + std::to_string(i + 1) + " of " + std::to_string(kDigits));
    root_->addSubview(box);
    boxes_.push_back(box);
  }
  detail_ = WrappingLabel(std::nullopt, ui::Font::systemFont(12), ui::Color::secondaryLabelColor(), 3);
  detail_->setAlignment(ui::TextAlignment::center);
  detail_->setHidden(true);
  root_->addSubview(detail_);
  checkbox_ = std::make_shared<AFButton>();
  checkbox_->setButtonType(ui::ButtonType::switchButton);
  checkbox_->setBordered(false);
  checkbox_->setState(ui::ControlState::off);
  checkbox_->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  checkbox_->setUsesSingleLineMode(false);
  checkbox_->setHidden(true);
  root_->addSubview(checkbox_);
  doneButton_ = std::make_shared<AFButton>();
  doneButton_->setTitle("Done");
  doneButton_->setBezelStyle(ui::BezelStyle::rounded);
  doneButton_->setKeyEquivalent(kReturn);
  doneButton_->setAction([weak] {
    if (auto c = weak.lock()) c->sendDoneWithReplace(c->checkbox_->state() == ui::ControlState::on);
  });
  doneButton_->setHidden(true);
  root_->addSubview(doneButton_);
  closeButton_ = std::make_shared<AFButton>(ui::Rect{272, 12, 18, 18});
  closeButton_->setImage(SymbolImage("xmark.circle.fill", 14, "Cancel"));
  closeButton_->setBordered(false);
  closeButton_->setContentTintColor(ui::Color::tertiaryLabelColor());
  SetAccessibilityLabel(*closeButton_, "Cancel");
  closeButton_->setAction([weak] {
    if (auto c = weak.lock()) c->sendCancel();
  });
  root_->addSubview(closeButton_);
  spinner_ = SmallSpinner("Checking the code");
  spinner_->setFrameOrigin({13, 13});
  root_->addSubview(spinner_);
  InstallBackground(p, root_, FloatingCornerRadius());
  applyState(options.state);
}

void AFPairingController::present() {
  attachFloating(true);
  panel()->makeKeyAndOrderFront();
  if (kind_ == PairingStateKind::enterCode)
    focusBox(0);
  else
    panel()->makeFirstResponder(nullptr);
}

void AFPairingController::applyState(const PairingState& state) {
  bool fresh = !hasKind_ || kind_ != PairingStateKind::enterCode;
  PairingStateKind k = state.kind;
  kind_ = k;
  hasKind_ = true;
  bool entering = k == PairingStateKind::enterCode;
  bool choosing = k == PairingStateKind::chooseReplace;
  bool unavailable = k == PairingStateKind::unavailable;
  for (auto& box : boxes_) {
    box->setHidden(choosing || unavailable);
    box->setEnabled(entering);
  }
  std::optional<std::u16string> detail = entering ? state.error : unavailable ? state.message : std::nullopt;
  std::string text = detail ? ToUtf8(*detail) : std::string();
  detail_->setStringValue(text);
  detail_->setHidden(text.empty());
  detail_->setTextColor(unavailable ? ui::Color::secondaryLabelColor() : ui::Color::systemRed());
  Announce(text);
  if (entering && (!text.empty() || fresh)) {
    for (auto& box : boxes_) box->setStringValue("");
    lastSubmitted_.reset();
    tookKeyboardBack_ = false;
    if (panel()->isVisible()) panel()->makeKeyWindow();
    focusBox(0);
  }
  if (k == PairingStateKind::verifying)
    spinner_->startAnimation();
  else
    stopSpinner();
  checkbox_->setHidden(!choosing);
  doneButton_->setHidden(!choosing);
  if (choosing) {
    checkbox_->setTitle(state.label ? ToUtf8(*state.label) : std::string());
    SetAccessibilityLabel(*checkbox_, checkbox_->title());
    checkbox_->setState(ui::ControlState::off);
  }
  closeButton_->setHidden(choosing);
  closeButton_->setKeyEquivalent(unavailable ? kReturn : "");
  if (choosing || unavailable) panel()->makeFirstResponder(nullptr);
  layoutPanel();
}

void AFPairingController::layoutPanel() {
  constexpr double kTitleX = 36, kTitleWidth = 230, kDetailX = 20, kDetailWidth = 262;
  double titleHeight = TextHeight(*title_, kTitleWidth);
  title_->setFrame({kTitleX, 16, kTitleWidth, titleHeight});
  double y = 16 + titleHeight;
  if (!boxes_[0]->isHidden()) {
    y += 14;
    double BH = boxes_[0]->intrinsicContentSize().height;
    for (std::size_t i = 0; i < kDigits; ++i) boxes_[i]->setFrame({kBoxX[i], y, kBoxWidth, BH});
    y += BH;
  }
  if (!detail_->isHidden()) {
    y += 10;
    double h = TextHeight(*detail_, kDetailWidth);
    detail_->setFrame({kDetailX, y, kDetailWidth, h});
    y += h;
  }
  if (!checkbox_->isHidden()) {
    y += 14;
    double CH = TextHeight(*checkbox_, kDetailWidth);
    checkbox_->setFrame({kDetailX, y, kDetailWidth, CH});
    ui::Size done = doneButton_->intrinsicContentSize();
    doneButton_->setFrame({kDetailX + kDetailWidth - done.width, y + CH + 14, done.width, done.height});
    y += CH + 14 + done.height;
  }
  ui::Rect frame = panel()->frame();
  panel()->setFrame({frame.origin.x, frame.origin.y, kWidth, y + 20});
  restack();
  panel()->invalidateShadow();
}

void AFPairingController::windowDidResignKey(ui::Window&) {
  if (kind_ != PairingStateKind::enterCode || tookKeyboardBack_) return;
  std::weak_ptr<AFPairingController> weak = std::static_pointer_cast<AFPairingController>(shared_from_this());
  dispatch::postToMain([weak] {
    if (auto c = weak.lock()) c->takeKeyboardBack();
  });
}

void AFPairingController::takeKeyboardBack() {
  // Anything may have changed since the keyboard left.
  if (isClosed() || kind_ != PairingStateKind::enterCode || tookKeyboardBack_) return;
  if (ui::Application::shared().keyWindow() || !panel()->isVisible() || !currentCode().empty()) return;
  tookKeyboardBack_ = true;
  panel()->makeKeyWindow();
  focusBox(0);
}

void AFPairingController::focusBox(std::size_t index) {
  if (index >= kDigits) return;
  boxes_[index]->selectText();
}

std::u16string AFPairingController::currentCode() const {
  std::u16string code;
  for (auto& box : boxes_) code += utf16::from_utf8(box->stringValue());
  return code;
}

void AFPairingController::submitIfComplete() {
  if (kind_ != PairingStateKind::enterCode) return;
  std::u16string code = currentCode();
  if (code.size() != kDigits || SameText(code, lastSubmitted_)) return;
  lastSubmitted_ = code;
  PanelEvent event{"submit", {}};
  event.fields.emplace_back("code", code);
  sink()->Send(std::move(event));
}

std::optional<std::size_t> AFPairingController::boxIndex(const ui::TextField& control) const {
  for (std::size_t i = 0; i < boxes_.size(); ++i)
    if (boxes_[i].get() == &control) return i;
  return std::nullopt;
}

void AFPairingController::controlTextDidChange(ui::TextField& control) {
  auto index = boxIndex(control);
  if (!index) return;
  lastSubmitted_.reset();
  std::u16string digits;
  for (char16_t c : utf16::from_utf8(control.stringValue()))
    if (IsAsciiDigit(c)) digits += c;
  if (digits.empty()) {
    control.setStringValue("");
    return;
  }
  // A whole code fills every box from the left, whichever box it went into.
  std::size_t start = digits.size() >= kDigits ? 0 : *index;
  std::size_t written = 0;
  for (; written < digits.size() && start + written < kDigits; ++written)
    boxes_[start + written]->setStringValue(ToUtf8(digits.substr(written, 1)));
  focusBox(std::min(start + written, kDigits - 1));
  submitIfComplete();
}

bool AFPairingController::doCommandBySelector(ui::TextField& control, const std::string& selector) {
  auto index = boxIndex(control);
  if (!index) return false;
  std::size_t i = *index;
  if (selector == "deleteBackward:") {
    if (!control.stringValue().empty() || i == 0) return false;
    lastSubmitted_.reset();
    boxes_[i - 1]->setStringValue("");
    focusBox(i - 1);
    return true;
  }
  if (selector == "moveLeft:") {
    if (i > 0) focusBox(i - 1);
    return true;
  }
  if (selector == "moveRight:") {
    if (i + 1 < kDigits) focusBox(i + 1);
    return true;
  }
  if (selector == "insertNewline:") {
    submitIfComplete();
    return true;
  }
  if (selector == "cancelOperation:") {
    escapePressed();
    return true;
  }
  return false;
}

void AFPairingController::sendCancel() { sink()->Send(PanelEvent{"cancel", {}}); }

void AFPairingController::sendDoneWithReplace(bool replace) {
  PanelEvent event{"done", {}};
  event.fields.emplace_back("replace", replace);
  sink()->Send(std::move(event));
}

void AFPairingController::escapePressed() {
  if (kind_ == PairingStateKind::chooseReplace)
    sendDoneWithReplace(false);
  else
    sendCancel();
}

void AFPairingController::stopSpinner() { spinner_->stopAnimation(); }

void AFPairingController::sendClosedEvent() { sendCancel(); }

void AFPairingController::closedItself() {
  stopSpinner();
  if (gPairing().get() == this) gPairing().reset();
}

void ShowPairing(const std::shared_ptr<ui::Window>& window, const PairingOptions& options,
                 std::shared_ptr<EventSink> sink) {
  if (auto old = std::move(gPairing())) {
    gPairing().reset();
    old->stopSpinner();
    old->close();
  }
  auto controller = AFPairingController::make(window, options, std::move(sink));
  gPairing() = controller;
  controller->present();
}

void UpdatePairing(const PairingState& state) {
  if (auto current = gPairing()) current->applyState(state);
}

void HidePairing() {
  auto current = std::move(gPairing());
  gPairing().reset();
  if (!current) return;
  current->stopSpinner();
  current->close();
}

}  // namespace fillsheet
