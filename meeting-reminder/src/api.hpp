#pragma once
// The calendar reminders endpoint as the reminder sees it: which API origins
// it polls, the meeting record the rest of the program works with, and the
// reading of one HTTP answer into a poll result with its waiting time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meeting_reminder {

namespace api {

// The product's web domain, fixed when the program is built.
std::string_view web_domain();

struct Meeting {
  std::string profile;
  std::string event;
  std::optional<std::string> title;  // at most 300 Unicode scalar values
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::string url;  // begins with "https://"
  std::string provider;
  bool operator==(const Meeting&) const = default;
};

}  // namespace api

// An accepted API origin: "https://" and the web domain or one of its
// subdomains, lower case, no port, path or trailing dot; kept as given.
class Origin {
 public:
  static std::optional<Origin> parse(std::string_view text);
  const std::string& text() const { return text_; }
  std::string reminders_url() const { return text_ + "/api/calendar/reminders"; }
  bool operator==(const Origin&) const = default;

 private:
  explicit Origin(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // at most 1 MiB
  std::optional<std::string> retry_after;
};

struct SourceResult {
  struct NotConnected {};
  struct Other {};
  std::string profile;
  std::string source;
  std::variant<std::vector<api::Meeting>, NotConnected, Other> state;
};

namespace poll {
struct Fetched {
  std::vector<SourceResult> sources;
  std::uint64_t delay_seconds = 60;  // 60 to 3600
};
struct RetryAfter {
  std::uint64_t seconds = 3600;
};
struct TokenRefused {};
struct Failed {};
}  // namespace poll

using PollResult = std::variant<poll::Fetched, poll::RetryAfter, poll::TokenRefused, poll::Failed>;

namespace api {

inline constexpr std::size_t kMaxBody = 1'048'576;

// Nothing (no answer at all) is a failed poll.
PollResult read(const std::optional<HttpResponse>& response);

}  // namespace api

}  // namespace meeting_reminder
