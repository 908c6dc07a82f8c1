#include "meeting-reminder/src/join.hpp"

namespace meeting_reminder::join {

std::optional<std::string> app_link(const api::Meeting& meeting, Inbox& inbox, const Say& say,
                                    const RandomSource& random) {
  auto code = token::card_code(random);
  if (!code) {
    say("meeting joined without the app reason=no_random");
    return std::nullopt;
  }
  if (!inbox.send(inbox::Joining{*code, meeting})) {
    say("meeting joined without the app reason=no_service");
    return std::nullopt;
  }
  return std::string(kLinkPrefix) + *code;
}

}  // namespace meeting_reminder::join
