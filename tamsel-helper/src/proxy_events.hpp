#pragma once
// What the egress proxy service tells the host: one JSON object per line on
// standard output, "type" first, every member always present.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.hpp"

namespace tamsel_helper {

struct ProxyEvent {
  struct Ready {
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;
    std::vector<std::uint16_t> socks_udp_relay_ports;
    std::uint32_t pid = 0;
    std::uint32_t protocol_version = 3;
    std::vector<std::string> capabilities;
  };
  struct Ack {
    std::string exec_id;
  };
  struct Blocked {
    std::string exec_id;
    std::chrono::system_clock::time_point time;
    std::string host;
    std::uint16_t port = 0;
    std::string protocol;  // the request's protocol label, as recorded
    std::string reason;
    // Blocked events dropped just before this one, while the host was not
    // reading them: written as "dropped" after "reason", only when not 0.
    std::uint64_t dropped = 0;
  };
  struct ApprovalNeeded {
    std::string request_id;
    std::string exec_id;
    std::string host;
  };
  struct Fatal {
    std::string reason;
  };
  std::variant<Ready, Ack, Blocked, ApprovalNeeded, Fatal> value;
};

// The capabilities a ready event announces, in their order.
const std::vector<std::string>& proxy_capabilities();

// "2026-12-13T09:30:05.000Z": to the second, in UTC; before the epoch, the epoch.
std::string event_timestamp(std::chrono::system_clock::time_point t);

// The event's line, without the line feed.
std::string serialize_proxy_event(const ProxyEvent& event);

// Writes one line to standard output under the process-wide lock and flushes.
common::Status write_proxy_event(const ProxyEvent& event);

}  // namespace tamsel_helper
