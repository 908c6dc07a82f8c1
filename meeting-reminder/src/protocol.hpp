#pragma once
// The host's requests over "service.sock" and the reminder's replies: one
// JSON line each. `parse` checks a request completely before the service sees
// it; `to_line` writes a reply compactly with "type" first.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "meeting-reminder/src/api.hpp"

namespace meeting_reminder::protocol {

enum class Refusal { Protocol, Invalid, Api, StaleToken, Full, Unavailable, UnknownCard };
std::string_view refusal_name(Refusal refusal);

namespace wire {
struct Token {
  std::string account;
};
struct Enrolled {
  std::string account;
  std::string token_hash;
  Origin origin;
};
struct Forget {
  std::string account;
};
struct Claim {
  std::string card;
};
}  // namespace wire

using Wire = std::variant<wire::Token, wire::Enrolled, wire::Forget, wire::Claim>;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_account(std::string_view account);

std::variant<Wire, Refusal> parse(std::string_view line);

namespace reply {
struct Token {
  std::string token_hash;
};
struct Ok {};
struct Forgotten {
  std::optional<std::string> token_hash;
};
struct Meeting {
  api::Meeting meeting;
};
struct Refused {
  Refusal reason;
};
}  // namespace reply

using Reply = std::variant<reply::Token, reply::Ok, reply::Forgotten, reply::Meeting, reply::Refused>;

// Without the line feed.
std::string to_line(const Reply& reply);

}  // namespace meeting_reminder::protocol
