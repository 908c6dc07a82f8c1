#pragma once
// The card thread: the program's main thread, which waits for the first due
// meeting without an application object, then shows each due meeting as a
// card at the lower right of the screen: at most three stacked, more
// waiting their turn; sliding in and out, highlighted under the pointer,
// dismissed by its close button, a swipe or its expiry; its join button
// registers a claim and opens the join link in the host application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/channel/channel.hpp"
#include "meeting-reminder/src/card.hpp"
#include "meeting-reminder/src/service.hpp"

namespace ui {
class Window;
}

namespace meeting_reminder {

using CardChannel = channels::Channel<Card>;

namespace mac {
// The start time as the user's clock shows it: hours and minutes in the
// locale's time format.
std::string local_time(std::int64_t ms);
}  // namespace mac

namespace cards {

// On the service thread: the card for a due meeting, sent to the card
// thread, which is woken to take it.
void show(CardChannel& channel, const api::Meeting& meeting, const Say& say);

// Any thread: the card thread looks at the channel again (a closed channel
// ends a wait for the first card).
void wake();

// On the main thread; returns only when the card channel closes before its
// first card. `inbox` is where join clicks go; `now` is the wall clock.
void run(CardChannel& channel, const std::shared_ptr<Inbox>& inbox, std::function<std::int64_t()> now);

// Opens a web address with the system's handler; whether it was opened.
bool open_link(const std::string& text);

// What the card in a panel shows now, for the test build's window dumps;
// nothing for a window that holds no card.
struct SlotState {
  int slot = 0;
  Hit hover = Hit::None;
  Hit pressed = Hit::None;
  bool closing = false;
  bool swiping = false;
  double offset = 0;  // presented, from the card's rest place
  int image_width = 0, image_height = 0;
  std::string detail;
};
std::optional<SlotState> slot_state(const ui::Window& window);

std::string_view hit_name(Hit hit);

}  // namespace cards

}  // namespace meeting_reminder
