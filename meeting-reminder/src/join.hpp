#pragma once
// The join link of a card: a fresh card code registered with the service as
// a claim (the half of a join click that happens before anything opens),
// and the tamsel: link that carries the code to the host application.

#include <optional>
#include <string>

#include "meeting-reminder/src/service.hpp"
#include "meeting-reminder/src/token.hpp"

namespace meeting_reminder::join {

inline constexpr std::string_view kLinkPrefix = "tamsel://meeting-reminder/join?card=";

// Makes a card code, sends it with the meeting to the service inbox (where
// it becomes a claim for two minutes) and gives the link; nothing, with the
// reason said, when there is no random code or no service to tell.
std::optional<std::string> app_link(const api::Meeting& meeting, Inbox& inbox, const Say& say = meeting_reminder::say,
                                    const RandomSource& random = system_random);

}  // namespace meeting_reminder::join
