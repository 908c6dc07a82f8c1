#pragma once
// The token store on Keychain generic passwords: service = the reminder's
// service name, account = the enrolment's account.

#include <string>

#include "meeting-reminder/src/service.hpp"

namespace meeting_reminder::mac {

// "com.velmora.meeting-reminder." and the last component of the data
// folder's parent (invalid UTF-8 replaced), or nothing appended without one.
std::string keychain_service_name(const std::string& data_folder);

class Keychain : public Secrets {
 public:
  explicit Keychain(std::string service) : service_(std::move(service)) {}
  std::optional<Token> load(const std::string& account) override;
  bool store(const std::string& account, const Token& token) override;
  void remove(const std::string& account) override;

 private:
  std::string service_;
};

}  // namespace meeting_reminder::mac
