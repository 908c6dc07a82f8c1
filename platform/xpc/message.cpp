#include "platform/xpc/message.hpp"

#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"

namespace xpc {

std::string encode(const Request& request) {
  nlohmann::ordered_json object = {{"id", request.id}, {"selector", request.selector}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encode(const ReplyMessage& reply) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const ReplyValue& value : reply.reply) {
    if (const bool* flag = std::get_if<bool>(&value)) {
      values.push_back(*flag);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      values.push_back(*text);
    } else {
      values.push_back(nullptr);
    }
  }
  nlohmann::ordered_json object = {{"id", reply.id}, {"reply", values}};
  // Texts that are not UTF-8 travel with replacement characters, never break the line.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {
std::optional<std::uint64_t> id_of(const json::Value& object) {
  const json::Value* id = object.find("id");
  if (id == nullptr || id->kind != json::Kind::UInt) return std::nullopt;
  return id->uint;
}
}  // namespace

std::optional<Request> decode_request(const std::string& line) {
  auto document = json::parse_document(line);
  if (!document || !document->is_object()) return std::nullopt;
  auto id = id_of(*document);
  const json::Value* selector = document->find("selector");
  if (!id || selector == nullptr || !selector->is_string()) return std::nullopt;
  return Request{*id, selector->string};
}

std::optional<ReplyMessage> decode_reply(const std::string& line) {
  auto document = json::parse_document(line);
  if (!document || !document->is_object()) return std::nullopt;
  auto id = id_of(*document);
  const json::Value* values = document->find("reply");
  if (!id || values == nullptr || !values->is_array()) return std::nullopt;
  ReplyMessage message{*id, {}};
  for (const json::Value& value : values->items) {
    if (value.kind == json::Kind::Bool) {
      message.reply.emplace_back(value.boolean);
    } else if (value.is_string()) {
      message.reply.emplace_back(value.string);
    } else if (value.is_null()) {
      message.reply.emplace_back(nullptr);
    } else {
      return std::nullopt;
    }
  }
  return message;
}

}  // namespace xpc
