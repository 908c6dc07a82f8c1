#pragma once
// The compact JSON objects the proxy writes itself (the violation line, the
// blocked answer's body): members appended one at a time, strings escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet-network-proxy/src/core/config.hpp"

namespace quillet::network_proxy {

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
