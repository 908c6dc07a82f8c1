#pragma once
// The wire form of one call and its reply: one JSON object per line, tagged
// with the call's id so that calls on one connection may overlap.
//
//   {"id":7,"selector":"versionWithReply:"}
//   {"id":7,"reply":["1.0.0"]}
//
// A reply block's arguments are booleans, texts or null (a nil text).
//
// The daemon speaks first, once it has checked its peer:
//
//   {"accepted":true}
//
// and a client sends nothing before that line: bytes that arrive before it
// were written by a process the daemon cannot have checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace xpc {

using ReplyValue = std::variant<std::nullptr_t, bool, std::string>;
using Reply = std::vector<ReplyValue>;

struct Request {
  std::uint64_t id = 0;
  std::string selector;
};

struct ReplyMessage {
  std::uint64_t id = 0;
  Reply reply;
};

// A line longer than this ends the connection: no message here comes close.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// A daemon's side reads no further calls while this many wait for their
// replies, and drops a peer that leaves more than this many bytes of
// replies unread (the socket's own buffer full besides).
inline constexpr std::size_t kMaxCallsInFlight = 32;
inline constexpr std::size_t kMaxUnreadReplyBytes = 64 * 1024;

// A daemon holds at most this many connections of one peer user at a time,
// being checked or served; past it a new one of that user is refused at
// once. Each holds descriptors, a thread and up to kMaxUnreadReplyBytes, so
// without it one user could take all of them and stall every other user.
inline constexpr std::size_t kMaxConnectionsPerUser = 32;

// The daemon's first line on a connection it serves.
inline constexpr std::string_view kAcceptedLine = "{\"accepted\":true}";

std::string encode(const Request& request);
std::string encode(const ReplyMessage& reply);
// Nothing when the line is not a message of that kind.
std::optional<Request> decode_request(const std::string& line);
std::optional<ReplyMessage> decode_reply(const std::string& line);

}  // namespace xpc
