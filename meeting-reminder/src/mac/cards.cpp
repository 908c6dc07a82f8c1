#include "meeting-reminder/src/mac/cards.hpp"

#include <ctime>

namespace meeting_reminder {

std::string mac::local_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char text[16];
  const std::size_t n = std::strftime(text, sizeof(text), "%H:%M", &local);
  return std::string(text, n);
}

void cards::show(CardChannel& channel, const api::Meeting& meeting, const Say& say) {
  if (!channel.send(Card::make(meeting, mac::local_time(meeting.start_ms))))
    say("card not shown reason=no_card_thread");
}

void cards::run(CardChannel& channel, const std::shared_ptr<Inbox>& inbox) {
  while (channel.receive()) {}
}

}  // namespace meeting_reminder
