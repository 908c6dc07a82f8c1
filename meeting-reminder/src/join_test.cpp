#include "meeting-reminder/src/join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meeting_reminder {
namespace {

const api::Meeting kMeeting{"p", "e", "Stand-up", 1'000'000, std::nullopt, "https://meet.example/a", "zoom"};

TEST(JoinLink, RegistersTheCodeWithTheServiceAndCarriesIt) {
  Inbox inbox;
  std::vector<std::string> said;
  auto link = join::app_link(kMeeting, inbox, [&](std::string_view m) { said.emplace_back(m); });
  ASSERT_TRUE(link);
  ASSERT_EQ(link->size(), join::kLinkPrefix.size() + 43);
  EXPECT_EQ(link->substr(0, join::kLinkPrefix.size()), "tamsel://meeting-reminder/join?card=");
  const std::string code = link->substr(join::kLinkPrefix.size());
  EXPECT_TRUE(token::is_card_code(code));
  auto sent = inbox.try_receive();
  ASSERT_TRUE(sent);
  auto* joining = std::get_if<inbox::Joining>(&*sent);
  ASSERT_TRUE(joining);
  EXPECT_EQ(joining->card, code);
  EXPECT_EQ(joining->meeting, kMeeting);
  EXPECT_TRUE(said.empty());
  // A second click makes another code.
  EXPECT_NE(join::app_link(kMeeting, inbox), link);
}

TEST(JoinLink, NoLinkWithoutARandomCodeOrAService) {
  std::vector<std::string> said;
  auto say = [&](std::string_view m) { said.emplace_back(m); };
  Inbox open_inbox;
  EXPECT_FALSE(join::app_link(kMeeting, open_inbox, say, [](std::span<std::uint8_t>) { return false; }));
  EXPECT_FALSE(open_inbox.try_receive());  // nothing registered
  Inbox closed;
  closed.close();
  EXPECT_FALSE(join::app_link(kMeeting, closed, say));
  EXPECT_EQ(said, (std::vector<std::string>{"meeting joined without the app reason=no_random",
                                            "meeting joined without the app reason=no_service"}));
}

}  // namespace
}  // namespace meeting_reminder
