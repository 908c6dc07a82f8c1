#pragma once
// One refused request as the front ends describe it, the interface through
// which such records leave the proxy, and the policy-violation line written
// for each of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/include/config.hpp"

namespace quillet::network_proxy {

struct BlockedRequestArgs {
  std::string host;
  std::string reason;
  std::optional<std::string> client;
  std::optional<std::string> method;
  std::optional<NetworkMode> mode;
  std::string protocol;
  std::optional<std::string> decision;
  std::optional<std::string> source;
  std::optional<std::uint16_t> port;
};

struct BlockedRequest {
  std::string host;
  std::string reason;
  std::optional<std::string> client;
  std::optional<std::string> method;
  std::optional<NetworkMode> mode;
  std::string protocol;
  std::optional<std::string> caller_identity;
  std::optional<std::string> execution_id;  // never serialised
  std::optional<std::string> decision;
  std::optional<std::string> source;
  std::optional<std::uint16_t> port;
  std::int64_t timestamp = 0;  // whole seconds since the Unix epoch

  // Stamps the record with the wall clock.
  static BlockedRequest make(BlockedRequestArgs args);
};

// Whole seconds since the epoch, rounded down (negative before 1970).
std::int64_t unix_seconds_now();

class BlockedRequestObserver {
 public:
  virtual ~BlockedRequestObserver() = default;
  virtual boost::asio::awaitable<void> on_blocked_request(BlockedRequest request) = 0;
};

inline constexpr std::string_view kViolationPrefix = "QUILLET_NETWORK_POLICY_VIOLATION";

std::string blocked_request_violation_log_line(const BlockedRequest& entry);

// Members of one compact JSON object under construction.
struct JsonObjectBuffer {
  std::string text = "{";
  bool first = true;
};
void serialize_text_field(JsonObjectBuffer& out, std::string_view key, std::string_view value);
void serialize_optional_text_field(JsonObjectBuffer& out, std::string_view key,
                                   const std::optional<std::string>& value);
void serialize_mode_field(JsonObjectBuffer& out, const std::optional<NetworkMode>& mode);
void serialize_port_field(JsonObjectBuffer& out, const std::optional<std::uint16_t>& port);
void serialize_timestamp_field(JsonObjectBuffer& out, std::int64_t timestamp);
void end_json_object(JsonObjectBuffer& out);

// JSON string escaping of the writers above (quotes included).
void append_json_string(std::string& out, std::string_view value);

}  // namespace quillet::network_proxy
