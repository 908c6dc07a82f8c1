#include "quillet-network-proxy/include/blocked_request.hpp"

#include <chrono>

#include <fmt/format.h>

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

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {
void begin_member(JsonObjectBuffer& out, std::string_view key) {
  if (!out.first) out.text += ',';
  out.first = false;
  append_json_string(out.text, key);
  out.text += ':';
}
}  // namespace

void serialize_text_field(JsonObjectBuffer& out, std::string_view key, std::string_view value) {
  begin_member(out, key);
  append_json_string(out.text, value);
}

void serialize_optional_text_field(JsonObjectBuffer& out, std::string_view key,
                                   const std::optional<std::string>& value) {
  begin_member(out, key);
  if (value) {
    append_json_string(out.text, *value);
  } else {
    out.text += "null";
  }
}

void serialize_mode_field(JsonObjectBuffer& out, const std::optional<NetworkMode>& mode) {
  begin_member(out, "mode");
  if (mode) {
    append_json_string(out.text, to_string(*mode));
  } else {
    out.text += "null";
  }
}

void serialize_port_field(JsonObjectBuffer& out, const std::optional<std::uint16_t>& port) {
  begin_member(out, "port");
  out.text += port ? std::to_string(*port) : "null";
}

void serialize_timestamp_field(JsonObjectBuffer& out, std::int64_t timestamp) {
  begin_member(out, "timestamp");
  out.text += std::to_string(timestamp);
}

void end_json_object(JsonObjectBuffer& out) { out.text += '}'; }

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
