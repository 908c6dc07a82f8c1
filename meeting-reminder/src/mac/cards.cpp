#include "meeting-reminder/src/mac/cards.hpp"

#include <langinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <vector>

#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "meeting-reminder/src/join.hpp"
#include "meeting-reminder/src/mac/draw.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/program_driver.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/window.hpp"
#include "platform/workspace/open.hpp"

namespace meeting_reminder {

// --- local time ---

std::string mac::local_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  // The locale's time format without its seconds.
  std::string format = nl_langinfo(T_FMT);
  if (auto at = format.find("%T"); at != std::string::npos) format.replace(at, 2, "%H:%M");
  if (auto at = format.find("%r"); at != std::string::npos) format.replace(at, 2, "%I:%M %p");
  if (auto at = format.find("%S"); at != std::string::npos) {
    std::size_t from = at;
    while (from > 0 && format[from - 1] != 'M' && format[from - 1] != 'H' && format[from - 1] != 'I') --from;
    format.erase(from, at + 2 - from);
  }
  if (format.empty()) format = "%H:%M";
  char text[64];
  const std::size_t n = std::strftime(text, sizeof(text), format.c_str(), &local);
  return std::string(text, n);
}

namespace cards {
namespace {

constexpr std::size_t kMaxSlots = 3;
constexpr double kStackStep = 124;
constexpr double kBottomGap = 26;
constexpr double kRestX = kPanelWidth / 2;  // the content layer's position.x at rest
constexpr double kOffscreen = 418;
constexpr double kSwipeTravel = 340;
constexpr double kExpiryTick = 30;
constexpr const char* kMove = "move";

enum class Kind { Move, Down, Up };

class CardView;

struct Swipe {
  enum class Direction { Undecided, Horizontal, Vertical } direction = Direction::Undecided;
  bool moved = false;
  double base = 0;
  double tx = 0, ty = 0;
  std::deque<std::pair<double, double>> samples;  // (time, tx) of the last 0.1 s
};

struct CardSlot {
  Card card;
  std::shared_ptr<ui::Panel> panel;
  std::shared_ptr<CardView> view;
  std::shared_ptr<ui::Layer> content;
  Layout layout;
  Hit hover = Hit::None;
  Hit pressed = Hit::None;
  std::optional<Swipe> swipe;
  bool closing = false;
};

struct Ui {
  Ui(CardChannel& r, std::shared_ptr<Inbox> inbox, std::function<std::int64_t()> clock)
      : receiver(r), join_inbox(std::move(inbox)), now(std::move(clock)) {}
  bool placed = false;
  ui::Rect frame;
  double scale = 2;
  std::vector<std::shared_ptr<CardSlot>> slots;
  std::deque<Card> waiting;
  CardChannel& receiver;
  Painter painter = Painter::make_default();
  std::shared_ptr<Inbox> join_inbox;
  std::function<std::int64_t()> now;
  dispatch::Cancellable timer;
};

thread_local std::unique_ptr<Ui> UI;
thread_local bool ui_busy = false;
// While the main thread waits for its first card, the driver that wakes it.
thread_local dispatch::ProgramDriver* first_card_wait = nullptr;

// Runs `action` on the Ui, unless there is none yet or it is already in use
// (a handler reached again from inside another).
template <typename F>
void with_ui(F&& action) {
  if (!UI || ui_busy) return;
  ui_busy = true;
  struct Release {
    ~Release() { ui_busy = false; }
  } release;
  action(*UI);
}

void take_waiting();

ui::Point slot_origin(const Ui& ui, std::size_t index) {
  return {ui.frame.origin.x + ui.frame.size.width - kPanelWidth,
          ui.frame.origin.y + kBottomGap + kStackStep * static_cast<double>(index)};
}

double presented_offset(const CardSlot& slot) {
  auto presented = slot.content->presentation()->valueForKeyPath("position.x");
  return (presented ? std::get<double>(*presented) : kRestX) - kRestX;
}

void set_image(CardSlot& slot, const ui::ImagePtr& image, double scale) {
  ui::TransactionScope quiet(true);
  slot.content->setContents(image);
  slot.content->setContentsScale(scale);
}

void repaint(Ui& ui, CardSlot& slot) {
  auto image = ui.painter.paint(slot.card, slot.layout, slot.hover, ui.placed ? ui.scale : 2);
  if (!image) {
    say("card not drawn reason=no_memory");
    return;
  }
  set_image(slot, image, ui.scale);
}

// Moves the content layer to `to` (an offset from rest) with `animation`,
// its model set to the end at once; `done` runs when it has ended.
void slide(CardSlot& slot, double from, double to, std::shared_ptr<ui::PropertyAnimation> animation,
           std::function<void()> done = {}) {
  ui::Transaction::begin();
  ui::Transaction::setDisableActions(true);
  if (done) ui::Transaction::setCompletionBlock(std::move(done));
  animation->keyPath = "position.x";
  if (auto* basic = dynamic_cast<ui::BasicAnimation*>(animation.get())) {
    basic->fromValue = from + kRestX;
    basic->toValue = to + kRestX;
  }
  slot.content->setPosition({to + kRestX, slot.content->position().y});
  slot.content->addAnimation(*animation, kMove);
  ui::Transaction::commit();
}

std::shared_ptr<ui::BasicAnimation> appear_animation() {
  auto a = std::make_shared<ui::BasicAnimation>();
  a->duration = 0.75;
  a->timingFunction = ui::TimingFunction(0.16, 1.0, 0.3, 1.0);
  return a;
}

std::shared_ptr<ui::BasicAnimation> fling_animation(double offset, double velocity) {
  auto a = std::make_shared<ui::BasicAnimation>();
  a->timingFunction = ui::TimingFunction(0.25, 0.46, 0.45, 0.94);
  a->duration = std::clamp((kOffscreen - offset) * 1.84 / std::max(velocity, 2.220446049250313e-16), 0.12, 0.3);
  return a;
}

std::shared_ptr<ui::SpringAnimation> spring_animation() {
  auto a = std::make_shared<ui::SpringAnimation>();
  a->stiffness = 400;
  a->damping = 40;
  a->duration = a->settlingDuration();
  return a;
}

void show_waiting(Ui& ui);

void remove_slot(Ui& ui, const CardView* view) {
  auto at = std::find_if(ui.slots.begin(), ui.slots.end(), [&](auto& s) { return s->view.get() == view; });
  if (at == ui.slots.end()) return;
  const auto index = static_cast<std::size_t>(at - ui.slots.begin());
  ui.slots.erase(at);
  for (std::size_t i = index; i < ui.slots.size(); ++i) {
    const auto origin = slot_origin(ui, i);
    ui.slots[i]->panel->setFrame({origin.x, origin.y, kPanelWidth, kPanelHeight});
  }
  show_waiting(ui);
  if (ui.slots.empty()) ui.timer.cancel();
}

void close_slot(Ui& ui, const std::shared_ptr<CardSlot>& slot, std::string_view reason, double velocity = 0) {
  if (slot->closing) return;
  say("card closed reason=" + std::string(reason));
  slot->closing = true;
  slot->swipe.reset();
  slot->hover = Hit::None;
  const double from = presented_offset(*slot);
  auto animation = reason == "swiped" ? fling_animation(from, std::max(velocity, 0.0)) : appear_animation();
  // The completion holds the panel until it is ordered out, whatever the Ui does.
  slide(*slot, from, kOffscreen, animation, [panel = slot->panel, view = slot->view.get()] {
    with_ui([&](Ui& ui) { remove_slot(ui, view); });
    panel->orderOut();
    panel->close();
  });
  repaint(ui, *slot);
}

void choose_screen(Ui& ui) {
  const auto pointer = ui::Application::shared().mouseLocation();
  std::optional<ui::Screen> chosen;
  for (const auto& screen : ui::Screen::screens())
    if (screen.frame.contains(pointer)) {
      chosen = screen;
      break;
    }
  if (!chosen) chosen = ui::Screen::mainScreen();
  ui.frame = chosen ? chosen->visibleFrame : ui::Rect{};
  ui.scale = chosen ? chosen->backingScaleFactor : 2;
  ui.placed = true;
}

// --- the card's view ---

void pointer_event(const CardView& view, const ui::Event& event, Kind kind);
void swipe_event(const CardView& view, const ui::Event& event);

class CardView : public ui::View {
 public:
  using View::View;
  std::string className() const override { return "TamselMeetingReminderCardView"; }
  bool isFlipped() const override { return true; }
  void mouseDown(const ui::Event& e) override { pointer_event(*this, e, Kind::Down); }
  void mouseUp(const ui::Event& e) override { pointer_event(*this, e, Kind::Up); }
  void mouseMoved(const ui::Event& e) override { pointer_event(*this, e, Kind::Move); }
  void mouseDragged(const ui::Event& e) override { pointer_event(*this, e, Kind::Move); }
  void mouseEntered(const ui::Event& e) override { pointer_event(*this, e, Kind::Move); }
  void mouseExited(const ui::Event& e) override { pointer_event(*this, e, Kind::Move); }
  void scrollWheel(const ui::Event& e) override { swipe_event(*this, e); }
};

std::shared_ptr<CardSlot> make_slot(Ui& ui, Card card, const ui::ImagePtr& image, std::size_t index) {
  auto slot = std::make_shared<CardSlot>();
  slot->layout = ui.painter.layout(card);
  slot->card = std::move(card);
  const auto origin = slot_origin(ui, index);
  slot->panel = ui::Panel::make({origin.x, origin.y, kPanelWidth, kPanelHeight}, ui::Window::nonactivatingPanel);
  auto& panel = *slot->panel;
  panel.setTitle("Upcoming meeting: " + slot->card.detail);
  panel.setOpaque(false);
  panel.setBackgroundColor(ui::Color(ui::Rgba{0, 0, 0, 0}));
  panel.setHasShadow(false);
  panel.setLevel(ui::window_level::floating);
  panel.setCollectionBehavior(ui::collectionCanJoinAllSpaces | ui::collectionTransient |
                              ui::collectionFullScreenAuxiliary);
  panel.setSharingType(ui::Window::SharingType::none);
  panel.setHidesOnDeactivate(false);

  slot->view = std::make_shared<CardView>(ui::Rect{0, 0, kPanelWidth, kPanelHeight});
  slot->view->setWantsLayer(true);
  slot->content = ui::Layer::make();
  slot->content->setName("card");
  {
    ui::TransactionScope quiet(true);
    slot->content->setFrame({0, 0, kPanelWidth, kPanelHeight});
  }
  slot->view->layer()->addSublayer(slot->content);
  set_image(*slot, image, ui.scale);
  slot->view->addTrackingArea(
      std::make_shared<ui::TrackingArea>(ui::Rect{},
                                         ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::mouseMoved |
                                             ui::TrackingArea::activeAlways | ui::TrackingArea::inVisibleRect,
                                         slot->view));
  panel.setContentView(slot->view);
  return slot;
}

void show_waiting(Ui& ui) {
  while (ui.slots.size() < kMaxSlots && !ui.waiting.empty()) {
    Card card = std::move(ui.waiting.front());
    ui.waiting.pop_front();
    if (ui.now() >= card.expires) continue;
    if (!ui.placed || ui.slots.empty()) choose_screen(ui);
    auto image = ui.painter.paint(card, ui.painter.layout(card), Hit::None, ui.scale);
    if (!image) {
      say("card not shown reason=no_memory");
      continue;
    }
    auto slot = make_slot(ui, std::move(card), image, ui.slots.size());
    ui.slots.push_back(slot);
    if (ui.slots.size() == 1)
      slot->panel->orderFront();
    else
      slot->panel->orderBelow(ui.slots[ui.slots.size() - 2]->panel);
    slide(*slot, kOffscreen, 0, appear_animation());
    if (!ui.timer.active()) {
      ui.timer = dispatch::MainQueue::main().every(kExpiryTick, [] {
        with_ui([](Ui& ui) {
          const auto now = ui.now();
          for (auto slot : std::vector(ui.slots))
            if (slot->card.expires <= now) close_slot(ui, slot, "over");
        });
      });
    }
  }
}

void take_waiting() {
  if (first_card_wait) {
    first_card_wait->stop();
    return;
  }
  with_ui([](Ui& ui) {
    while (auto card = ui.receiver.try_receive()) ui.waiting.push_back(std::move(*card));
    show_waiting(ui);
  });
}

void replace_screens(Ui& ui) {
  if (ui.slots.empty()) return;
  const bool had_place = ui.placed;
  const double old_scale = ui.scale;
  if (auto screen = ui.slots.front()->panel->screen()) {
    ui.frame = screen->visibleFrame;
    ui.scale = screen->backingScaleFactor;
    ui.placed = true;
  } else {
    choose_screen(ui);
  }
  for (std::size_t i = 0; i < ui.slots.size(); ++i) {
    const auto origin = slot_origin(ui, i);
    ui.slots[i]->panel->setFrame({origin.x, origin.y, kPanelWidth, kPanelHeight});
  }
  if (!had_place || ui.scale != old_scale)
    for (auto& slot : ui.slots) repaint(ui, *slot);
}

// --- pointer and swipes ---

std::optional<ui::Point> screen_point(const CardView& view, const ui::Event& event) {
  auto window = view.window();
  if (!window) return std::nullopt;
  return window->convertPointToScreen(event.locationInWindow);
}

// The first card (not leaving) with a part under the point, and the part.
std::pair<std::shared_ptr<CardSlot>, Hit> hit_test(const Ui& ui, ui::Point p) {
  for (const auto& slot : ui.slots) {
    if (slot->closing) continue;
    const auto f = slot->panel->frame();
    const Hit hit =
        slot->layout.at(static_cast<float>(p.x - f.origin.x), static_cast<float>(f.origin.y + f.size.height - p.y));
    if (hit != Hit::None) return {slot, hit};
  }
  return {nullptr, Hit::None};
}

void join(Ui& ui, const Card& card) {
  auto link = join::app_link(card.meeting, *ui.join_inbox);
  auto open_directly = [&] {
    if (!open_link(card.meeting.url)) say("meeting not opened");
  };
  if (!link) return open_directly();
  if (auto app = workspace::Bundle::main()) {
    if (!url::parse(*link) || !utf8::valid(app->path())) return open_directly();
    if (!workspace::openURLWithApplication(*link, *app)) {
      say("meeting joined without the app reason=app_refused");
      open_directly();
    }
    return;
  }
  if (!workspace::openURL(*link)) {
    say("meeting joined without the app reason=no_app");
    open_directly();
  }
}

void pointer_event(const CardView& view, const ui::Event& event, Kind kind) {
  auto point = screen_point(view, event);
  if (!point) return;
  with_ui([&](Ui& ui) {
    auto [hit_slot, hit] = hit_test(ui, *point);
    for (auto slot : std::vector(ui.slots)) {
      if (slot->closing) continue;
      const Hit h = slot == hit_slot ? hit : Hit::None;
      bool closed = false;
      if (kind == Kind::Down) {
        slot->pressed = h;
      } else if (kind == Kind::Up) {
        const Hit p = slot->pressed;
        slot->pressed = Hit::None;
        if (h == p && h == Hit::JoinButton) {
          join(ui, slot->card);
          close_slot(ui, slot, "joined");
          closed = true;
        } else if (h == p && h == Hit::CloseButton) {
          close_slot(ui, slot, "dismissed");
          closed = true;
        }
      }
      if (!closed && h != slot->hover) {
        slot->hover = h;
        repaint(ui, *slot);
      }
    }
  });
}

// Ends a swipe: dismissed or sprung back; a swipe that never moved the card
// leaves it alone.
void end_swipe(Ui& ui, const std::shared_ptr<CardSlot>& slot, bool dismissed, double velocity) {
  const Swipe swipe = *slot->swipe;
  slot->swipe.reset();
  if (!swipe.moved) return;
  if (dismissed) {
    close_slot(ui, slot, "swiped", std::max(velocity, 0.0));
    return;
  }
  slide(*slot, presented_offset(*slot), 0, spring_animation());
}

void swipe_event(const CardView& view, const ui::Event& event) {
  using ui::EventPhase;
  const EventPhase phase = event.phase;
  if (event.momentumPhase != EventPhase::none) return;
  if (phase != EventPhase::began && phase != EventPhase::changed && phase != EventPhase::ended &&
      phase != EventPhase::cancelled)
    return;
  auto point = screen_point(view, event);
  if (!point) return;
  const double sign = event.isDirectionInvertedFromDevice ? 1 : -1;
  const double dx = event.scrollingDeltaX * sign, dy = event.scrollingDeltaY * sign;
  with_ui([&](Ui& ui) {
    if (phase == EventPhase::began) {
      for (auto slot : std::vector(ui.slots))
        if (slot->swipe) end_swipe(ui, slot, false, 0);
      if (auto [slot, hit] = hit_test(ui, *point); slot) slot->swipe = Swipe{};
    }
    auto at = std::find_if(ui.slots.begin(), ui.slots.end(), [](auto& s) { return s->swipe.has_value(); });
    if (at == ui.slots.end()) return;
    auto slot = *at;
    Swipe& swipe = *slot->swipe;
    swipe.tx += dx;
    swipe.ty += dy;
    if (swipe.direction == Swipe::Direction::Undecided && std::max(std::abs(swipe.tx), std::abs(swipe.ty)) >= 6)
      swipe.direction =
          std::abs(swipe.ty) < std::abs(swipe.tx) ? Swipe::Direction::Horizontal : Swipe::Direction::Vertical;
    if (swipe.direction == Swipe::Direction::Horizontal) {
      const double t = event.timestamp;
      swipe.samples.emplace_back(t, swipe.tx);
      while (!swipe.samples.empty() && swipe.samples.front().first < t - 0.1) swipe.samples.pop_front();
      const double offset =
          swipe.tx >= 0 ? swipe.tx : -kSwipeTravel * (1 - 1 / (1 + 0.55 * std::abs(swipe.tx) / kSwipeTravel));
      if (!swipe.moved) {
        swipe.base = presented_offset(*slot);
        swipe.moved = true;
      }
      slot->content->removeAnimation(kMove);
      ui::TransactionScope quiet(true);
      slot->content->setPosition({swipe.base + offset + kRestX, slot->content->position().y});
    }
    if (phase == EventPhase::ended || phase == EventPhase::cancelled) {
      double velocity = 0;
      if (phase == EventPhase::ended && !swipe.samples.empty()) {
        const auto& oldest = swipe.samples.front();
        const auto& newest = swipe.samples.back();
        if (newest.first >= event.timestamp - 0.1 && newest.first != oldest.first)
          velocity = (newest.second - oldest.second) / (newest.first - oldest.first);
      }
      const bool dismissed =
          phase == EventPhase::ended && (swipe.tx >= kSwipeTravel / 3 || (velocity >= 500 && swipe.tx > 0));
      end_swipe(ui, slot, dismissed, velocity);
    }
  });
}

}  // namespace

// --- the thread's entry points ---

void show(CardChannel& channel, const api::Meeting& meeting, const Say& say) {
  if (!channel.send(Card::make(meeting, mac::local_time(meeting.start_ms)))) {
    say("card not shown reason=no_card_thread");
    return;
  }
  wake();
}

void wake() {
  dispatch::MainQueue::main().post([] { take_waiting(); });
}

void run(CardChannel& channel, const std::shared_ptr<Inbox>& inbox, std::function<std::int64_t()> now) {
  // Until the first card the main thread runs nothing but the main queue:
  // no application object exists, and only a card (or the channel's end)
  // wakes it for good.
  std::optional<Card> first;
  {
    dispatch::ProgramDriver driver;
    first_card_wait = &driver;
    for (;;) {
      auto received = channel.receive_for(std::chrono::milliseconds(0));
      if (received.wait == CardChannel::Wait::Item) first = std::move(received.item);
      if (received.wait != CardChannel::Wait::TimedOut) break;
      driver.run();
    }
    first_card_wait = nullptr;
  }
  if (!first) return;

  auto& app = ui::Application::shared();
  app.setActivationPolicy(ui::Application::ActivationPolicy::accessory);
  UI = std::make_unique<Ui>(channel, inbox, std::move(now));
  UI->waiting.push_back(std::move(*first));
  dispatch::MainQueue::main().post([] { take_waiting(); });
  ui::NotificationCenter::defaultCenter().addObserver(
      ui::Application::didChangeScreenParametersNotification, nullptr,
      [] { dispatch::MainQueue::main().post([] { with_ui([](Ui& ui) { replace_screens(ui); }); }); });
  app.run();
}

bool open_link(const std::string& text) {
  if (!url::parse(text)) return false;
  return workspace::openURL(text).ok();
}

std::optional<SlotState> slot_state(const ui::Window& window) {
  if (!UI) return std::nullopt;
  for (std::size_t i = 0; i < UI->slots.size(); ++i) {
    const auto& slot = *UI->slots[i];
    if (slot.panel.get() != &window) continue;
    SlotState state{static_cast<int>(i),
                    slot.hover,
                    slot.pressed,
                    slot.closing,
                    slot.swipe.has_value(),
                    presented_offset(slot),
                    0,
                    0,
                    {}};
    if (auto image = slot.content->contents(); image && !image->representations().empty()) {
      state.image_width = image->representations().front().bitmap->width();
      state.image_height = image->representations().front().bitmap->height();
    }
    state.detail = slot.card.detail;
    return state;
  }
  return std::nullopt;
}

std::string_view hit_name(Hit hit) {
  switch (hit) {
    case Hit::None: return "none";
    case Hit::Card: return "card";
    case Hit::JoinButton: return "join";
    case Hit::CloseButton: return "close";
  }
  return "none";
}

}  // namespace cards

}  // namespace meeting_reminder
