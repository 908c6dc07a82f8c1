#include "meeting-reminder/src/mac/keychain.hpp"

#include <gtest/gtest.h>

namespace meeting_reminder::mac {
namespace {

TEST(KeychainServiceName, EndsWithTheFolderParentsLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/x/reminder", "com.velmora.meeting-reminder.x"},
      {"x/reminder", "com.velmora.meeting-reminder.x"},
      {"/tmp/x/reminder/", "com.velmora.meeting-reminder.x"},
      {"/home/u/Library/Application Support/tamsel/meeting-reminder", "com.velmora.meeting-reminder.tamsel"},
      {"/tmp/\xff/reminder", "com.velmora.meeting-reminder.\xef\xbf\xbd"},
      {"/reminder", "com.velmora.meeting-reminder."},
      {"reminder", "com.velmora.meeting-reminder."},
      {"/", "com.velmora.meeting-reminder."},
  };
  for (const auto& [folder, name] : cases) EXPECT_EQ(keychain_service_name(folder), name) << folder;
}

}  // namespace
}  // namespace meeting_reminder::mac
