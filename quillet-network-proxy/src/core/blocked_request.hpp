#pragma once
// One refused request as the front ends describe it, the interface through
// which such records leave the proxy, and the policy-violation line written
// for each of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/src/core/config.hpp"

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

}  // namespace quillet::network_proxy
