#include "TamselUI/surfaces/find-on-page/NativeRoute_ui_find_on_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

// A host count, truncated toward zero, in decimal. The host sends whole
// numbers; one beyond 64 bits reads as the nearest end of that range.
std::string countText(double value) {
  if (!std::isfinite(value)) return value > 0 ? std::to_string(INT64_MAX) : value < 0 ? std::to_string(INT64_MIN) : "0";
  double t = std::trunc(value);
  if (t >= 0x1p63) return std::to_string(INT64_MAX);
  if (t < -0x1p63) return std::to_string(INT64_MIN);
  return std::to_string(static_cast<std::int64_t>(t));
}

void styleButton(NativeMenuRow& row, const char* label) {
  row.setIconInset(6);
  row.setIconSize(16);
  row.setForegroundColor(tamselMuted());
  row.setAccessibilityRole("AXButton");
  row.setAccessibilityLabel(label);
}

}  // namespace

void NativeFindPanel::viewDidChangeEffectiveAppearance() {
  NativeMenuPanel::viewDidChangeEffectiveAppearance();
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    layer()->setBackgroundColor(tamselCard().cgColor());
    layer()->setBorderWidth(0);
  });
}

NativeRoute_ui_find_on_page::NativeRoute_ui_find_on_page(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      state_(FindOnPageState::make(bridge)),
      count_(NativeMenuRow::make("", std::nullopt, nullptr, [] {})),
      previous_(NativeMenuRow::make("", std::nullopt, NativeIcons::image("arrow-up"), [] {})),
      next_(NativeMenuRow::make("", std::nullopt, NativeIcons::image("arrow-down"), [] {})),
      close_(NativeMenuRow::make("", std::nullopt, NativeIcons::image("x"), [] {})) {
  drawFrom(state_);
  setAccessibilityLabel("Find on page");
  panel_->setAccessibilityRole("AXGroup");
  panel_->setDrawsHairline(false);
  panel_->setBoxShadow(NativeBoxShadow{6, 26, -8, 0.2, 0.5});

  input_->setFont(ui::Font::systemFont(14));
  input_->setTextColor(tamselForeground());
  input_->setPlaceholderString("Find on page");
  input_->setBordered(false);
  input_->setBezeled(false);
  input_->setDrawsBackground(false);
  input_->setMaximumNumberOfLines(1);
  input_->setLineBreakMode(ui::LineBreakMode::clipping);
  input_->setAccessibilityLabel("Find on page");

  count_->setTextSize(12);
  count_->setTextAlignment(ui::TextAlignment::center);
  count_->setTextInset(0);
  count_->setForegroundColor(tamselMuted());
  count_->setDimsWhenDisabled(false);
  styleButton(*previous_, "Previous match");
  styleButton(*next_, "Next match");
  styleButton(*close_, "Close");
  input_->setNextKeyView(previous_);
  previous_->setNextKeyView(next_);
  next_->setNextKeyView(close_);
}

std::weak_ptr<NativeRoute_ui_find_on_page> NativeRoute_ui_find_on_page::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_find_on_page>(sharedView());
}

void NativeRoute_ui_find_on_page::loadView() {
  addSubview(panel_);
  for (const std::shared_ptr<ui::View>& v :
       std::initializer_list<std::shared_ptr<ui::View>>{input_, count_, previous_, next_, close_})
    panel_->addSubview(v);
  auto weak = weakSelf();
  input_->setDelegate(std::shared_ptr<ui::TextFieldDelegate>(weak.lock(), static_cast<ui::TextFieldDelegate*>(this)));
  auto on = [weak](void (FindOnPageState::*call)()) {
    return [weak, call] {
      if (auto self = weak.lock()) (self->state_.get()->*call)();
    };
  };
  // The count is enabled only while it reads "Retry".
  count_->setOnActivate(on(&FindOnPageState::search));
  previous_->setOnActivate(on(&FindOnPageState::previous));
  next_->setOnActivate(on(&FindOnPageState::next));
  close_->setOnActivate(on(&FindOnPageState::close));
  // Closing is the host's decision: the bar only asks.
  setOnEscape([weak] {
    if (auto self = weak.lock()) self->state_->close();
    return true;
  });
}

void NativeRoute_ui_find_on_page::observe(std::vector<dispatch::Cancellable>& observations) {
  auto current = std::make_shared<bool>(true);
  observations.push_back(state_->focusRevision.sink([weak = weakSelf(), current](double) {
    // The revision current at presentation asks for nothing.
    if (std::exchange(*current, false)) return;
    auto self = weak.lock();
    if (!self || !self->active()) return;
    self->showQuery();
    auto w = self->window();
    if (!w) return;
    w->makeFirstResponder(self->input_);
    if (auto editor = self->input_->currentEditor()) editor->selectAll();
  }));
}

bool NativeRoute_ui_find_on_page::becomeFirstResponder() {
  bool became = NativeMenuSurface::becomeFirstResponder();
  auto weak = weakSelf();
  dispatch::MainQueue::main().post([weak] {
    auto self = weak.lock();
    if (!self || !self->active()) return;
    self->showQuery();
    if (auto w = self->window()) w->makeFirstResponder(self->input_);
  });
  return became;
}

NativeValue NativeRoute_ui_find_on_page::reloadState() const {
  auto editor = input_->currentEditor();
  ui::TextRange selection = editor ? editor->selectedRange() : ui::TextRange{};
  return NativeObject{{"state", state_->reloadState()},
                      {"selectionStart", static_cast<double>(selection.location)},
                      {"selectionLength", static_cast<double>(selection.length)},
                      {"focused", editor != nullptr}};
}

void NativeRoute_ui_find_on_page::restoreReloadState(const NativeValue& saved) {
  state_->restore(saved["state"]);
  input_->setStringValue(state_->query.get());
  refresh();
  if (saved["focused"].boolean() != true) return;
  auto weak = weakSelf();
  std::optional<double> start = saved["selectionStart"].number();
  std::optional<double> length = saved["selectionLength"].number();
  dispatch::MainQueue::main().post([weak, start, length] {
    auto self = weak.lock();
    if (!self || !self->active()) return;
    auto w = self->window();
    if (!w || !w->makeFirstResponder(self->input_)) return;
    selectNativeText(*self->input_, start, length);
  });
}

void NativeRoute_ui_find_on_page::controlTextDidChange(ui::TextField& field) {
  // An input method's composition is not the query yet.
  auto editor = field.currentEditor();
  if (editor && editor->hasMarkedText()) return;
  state_->edit(field.stringValue());
}

bool NativeRoute_ui_find_on_page::doCommandBySelector(ui::TextField& field, const std::string& selector) {
  if (selector == "cancelOperation:") {
    state_->close();
    return true;
  }
  if (selector == "insertNewline:") {
    state_->edit(field.stringValue());
    if (ui::Application::shared().modifierFlags() & ui::modifierShift)
      state_->previous();
    else
      state_->next();
    return true;
  }
  return false;
}

void NativeRoute_ui_find_on_page::showQuery() {
  if (input_->stringValue() != state_->query.get()) input_->setStringValue(state_->query.get());
}

void NativeRoute_ui_find_on_page::refresh() {
  panel_->setFrame({24, 24, 352, 44});
  const std::string& query = state_->query.get();
  const auto& results = state_->results.get();
  bool failed = results && results->error;
  showQuery();
  double h = std::ceil(input_->cellSize().height);
  input_->setFrame({12, (panel_->frame().height() - h) * 0.5, query.empty() ? 292.0 : 168.0, h});
  count_->setFrame({184, 8, 60, 28});
  previous_->setFrame({248, 8, 28, 28});
  next_->setFrame({280, 8, 28, 28});
  close_->setFrame({312, 8, 28, 28});
  for (const auto& row : {count_, previous_, next_}) row->setHidden(query.empty());
  if (failed) {
    count_->setLabel("Retry");
    count_->setEnabled(true);
    count_->setAccessibilityRole("AXButton");
    count_->setAccessibilityLabel("Retry search");
    count_->setToolTip("Search could not finish. Try the search again.");
  } else {
    std::string active = countText(results ? results->activeMatch : 0);
    std::string total = countText(results ? results->amountResults : 0);
    count_->setLabel(active + "/" + total);
    count_->setEnabled(false);
    count_->setAccessibilityRole("AXStaticText");
    count_->setAccessibilityLabel(active + " of " + total + " matches");
    count_->setToolTip(results && results->searching == true ? "Searching..." : "");
  }
  bool matches = results && results->amountResults > 0;
  previous_->setEnabled(matches);
  next_->setEnabled(matches);
  if (query.empty())
    setRows({close_});
  else
    setRows({previous_, next_, close_});
  reportSize(kSize);
}

}  // namespace tamsel_ui
