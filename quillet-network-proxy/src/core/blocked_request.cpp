#include "quillet-network-proxy/src/core/blocked_request.hpp"

#include <chrono>

#include <fmt/format.h>

#include "quillet-network-proxy/src/core/json_object.hpp"

namespace quillet::network_proxy {

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

BlockedRequest BlockedRequest::make(BlockedRequestArgs args) {
  BlockedRequest r;
  r.host = std::move(args.host);
  r.reason = std::move(args.reason);
  r.client = std::move(args.client);
  r.method = std::move(args.method);
  r.mode = args.mode;
  r.protocol = std::move(args.protocol);
  r.decision = std::move(args.decision);
  r.source = std::move(args.source);
  r.port = args.port;
  r.timestamp = unix_seconds_now();
  return r;
}

std::string blocked_request_violation_log_line(const BlockedRequest& entry) {
  // Writing into a string cannot fail, so the fallback line of a failed
  // serialisation never arises here.
  JsonObjectBuffer json;
  json.text.reserve(128);
  serialize_text_field(json, "host", entry.host);
  serialize_text_field(json, "reason", entry.reason);
  serialize_optional_text_field(json, "client", entry.client);
  serialize_optional_text_field(json, "method", entry.method);
  serialize_mode_field(json, entry.mode);
  serialize_text_field(json, "protocol", entry.protocol);
  if (entry.caller_identity) serialize_optional_text_field(json, "caller_identity", entry.caller_identity);
  if (entry.decision) serialize_optional_text_field(json, "decision", entry.decision);
  if (entry.source) serialize_optional_text_field(json, "source", entry.source);
  if (entry.port) serialize_port_field(json, entry.port);
  serialize_timestamp_field(json, entry.timestamp);
  end_json_object(json);
  return fmt::format("{} {}", kViolationPrefix, json.text);
}

}  // namespace quillet::network_proxy
