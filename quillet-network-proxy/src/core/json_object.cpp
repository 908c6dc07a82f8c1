#include "quillet-network-proxy/src/core/json_object.hpp"

#include <fmt/format.h>

namespace quillet::network_proxy {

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

}  // namespace quillet::network_proxy
