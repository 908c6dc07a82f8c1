#pragma once
// The card thread's side of the card channel. Cards are not drawn yet: the
// main thread takes each due card off the channel and lets it go.

#include <cstdint>
#include <memory>
#include <string>

#include "common/channel/channel.hpp"
#include "meeting-reminder/src/card.hpp"
#include "meeting-reminder/src/service.hpp"

namespace meeting_reminder {

using CardChannel = channels::Channel<Card>;

namespace mac {
// The start time as the user's clock shows it ("09:30").
std::string local_time(std::int64_t ms);
}  // namespace mac

namespace cards {

// On the service thread: the card for a due meeting, sent to the card thread.
void show(CardChannel& channel, const api::Meeting& meeting, const Say& say);

// On the main thread; returns when the card channel closes. The inbox is
// where join clicks will go.
void run(CardChannel& channel, const std::shared_ptr<Inbox>& inbox);

}  // namespace cards

}  // namespace meeting_reminder
