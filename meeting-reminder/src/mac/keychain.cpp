#include "meeting-reminder/src/mac/keychain.hpp"

#include <filesystem>

#include "common/text/utf8.hpp"
#include "platform/security/keychain.hpp"

namespace meeting_reminder::mac {

namespace keychain = platform::security::keychain;

std::string keychain_service_name(const std::string& data_folder) {
  std::string name = "com.velmora.meeting-reminder.";
  std::string folder = data_folder;
  // "x/reminder/" names the same folder as "x/reminder".
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto parent = std::filesystem::path(folder).parent_path();
  if (parent == std::filesystem::path(folder)) return name;  // the root has no parent
  const std::string last = parent.filename().string();
  if (!last.empty() && last != "." && last != ".." && last != "/") name += utf8::decode_lossy(last);
  return name;
}

std::optional<Token> Keychain::load(const std::string& account) {
  auto secret = keychain::find({service_, account});
  if (!secret || !utf8::valid(*secret)) return std::nullopt;
  return Token::parse(*secret);
}

bool Keychain::store(const std::string& account, const Token& token) {
  remove(account);
  return keychain::store({service_, account}, token.text(), "Tamsel meeting reminder: " + account).ok();
}

void Keychain::remove(const std::string& account) { keychain::remove({service_, account}); }

}  // namespace meeting_reminder::mac
