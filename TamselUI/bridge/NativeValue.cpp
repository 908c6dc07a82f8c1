#include "TamselUI/bridge/NativeValue.hpp"

#include <cmath>

#include "common/text/utf8.hpp"

#include "TamselUI/bridge/NativePayloadCodec.hpp"

namespace tamsel_ui {

namespace {

using Json = nlohmann::json;

// Reduces a parsed tree to the six cases; only a binary value (which JSON
// text never yields) falls outside them and is taken as null.
Json normalised(Json json) {
  if (json.is_binary() || json.is_discarded()) return Json(nullptr);
  return json;
}

// The first number JSON cannot express, or text that is not UTF-8, with
// the path to it.
std::optional<NativeDecodeError> findUnencodable(const Json& json, std::vector<std::string>& path) {
  switch (json.type()) {
    case Json::value_t::number_float:
      if (!std::isfinite(json.get<double>())) {
        return NativeDecodeError{NativeDecodeError::Kind::corruptedData, path, "a number that JSON cannot express"};
      }
      return std::nullopt;
    case Json::value_t::string:
      if (!utf8::valid(json.get_ref<const std::string&>())) {
        return NativeDecodeError{NativeDecodeError::Kind::corruptedData, path, "text that is not UTF-8"};
      }
      return std::nullopt;
    case Json::value_t::array:
      for (std::size_t i = 0; i < json.size(); ++i) {
        path.push_back(std::to_string(i));
        if (auto bad = findUnencodable(json[i], path)) return bad;
        path.pop_back();
      }
      return std::nullopt;
    case Json::value_t::object:
      for (const auto& [key, member] : json.items()) {
        path.push_back(key);
        if (!utf8::valid(key)) {
          return NativeDecodeError{NativeDecodeError::Kind::corruptedData, path, "a key that is not UTF-8"};
        }
        if (auto bad = findUnencodable(member, path)) return bad;
        path.pop_back();
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

NativeValue::NativeValue() {
  static const auto null = std::make_shared<const Json>(nullptr);
  root_ = null;
  node_ = null.get();
}

NativeValue::NativeValue(nlohmann::json json) {
  auto root = std::make_shared<const Json>(std::move(json));
  node_ = root.get();
  root_ = std::move(root);
}

// Non-finite numbers are kept as they are: such a value refuses to encode.
NativeValue::NativeValue(double d) : NativeValue(std::isfinite(d) ? payload_codec::numberJson(d) : Json(d)) {}

NativeValue::NativeValue(NativeArray elements)
    : NativeValue([&] {
        Json array = Json::array();
        for (const auto& element : elements) array.push_back(*element.node_);
        return array;
      }()) {}

NativeValue::NativeValue(NativeObject members)
    : NativeValue([&] {
        Json object = Json::object();
        for (const auto& [key, member] : members) object[key] = *member.node_;
        return object;
      }()) {}

NativeValue NativeValue::fromJson(nlohmann::json json) { return NativeValue(normalised(std::move(json))); }

common::Result<NativeValue, NativeJsonError> NativeValue::json(std::string_view bytes) {
  std::string why;
  auto parsed = parseNativeJson(bytes, why);
  if (!parsed) return NativeJsonError{std::move(why)};
  return NativeValue(std::move(*parsed));
}

NativeValue::Case NativeValue::kind() const {
  switch (node_->type()) {
    case Json::value_t::boolean: return Case::boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Case::number;
    case Json::value_t::string: return Case::string;
    case Json::value_t::array: return Case::array;
    case Json::value_t::object: return Case::object;
    default: return Case::null;
  }
}

std::optional<NativeDecodeError> NativeValue::unencodable() const {
  std::vector<std::string> path;
  return findUnencodable(*node_, path);
}

common::Result<std::string, NativeJsonError> NativeValue::encoded() const {
  if (auto bad = unencodable()) {
    std::string where = bad->path.empty() ? "the value" : "\"" + bad->pathText() + "\"";
    return NativeJsonError{"cannot write " + where + " as JSON: " + bad->detail};
  }
  return node_->dump();
}

NativeValue NativeValue::operator[](std::string_view key) const {
  if (!node_->is_object()) return NativeValue();
  auto it = node_->find(key);
  if (it == node_->end()) return NativeValue();
  return NativeValue(root_, &*it);
}

std::optional<std::string> NativeValue::string() const {
  if (!node_->is_string()) return std::nullopt;
  return node_->get<std::string>();
}

std::optional<bool> NativeValue::boolean() const {
  if (!node_->is_boolean()) return std::nullopt;
  return node_->get<bool>();
}

std::optional<double> NativeValue::number() const {
  if (!node_->is_number()) return std::nullopt;
  return node_->get<double>();
}

NativeArray NativeValue::array() const {
  NativeArray elements;
  if (!node_->is_array()) return elements;
  elements.reserve(node_->size());
  for (const auto& element : *node_) elements.push_back(NativeValue(root_, &element));
  return elements;
}

std::optional<NativeObject> NativeValue::object() const {
  if (!node_->is_object()) return std::nullopt;
  NativeObject members;
  for (const auto& [key, member] : node_->items()) members.emplace(key, NativeValue(root_, &member));
  return members;
}

bool NativeValue::operator==(const NativeValue& other) const {
  // The library compares integers and doubles by value and never equates
  // a boolean with a number; NaN equals nothing.
  return *node_ == *other.node_;
}

common::Result<NativeScope, NativeDecodeError> NativeScope::decode(std::string_view json) {
  std::string why;
  auto parsed = parseNativeJson(json, why);
  if (!parsed) return NativeDecodeError{NativeDecodeError::Kind::corruptedData, {}, std::move(why)};
  payload_codec::Decoder decoder;
  NativeScope scope;
  if (!parsed->is_object()) {
    decoder.unexpected(*parsed, "an object");
    return std::move(*decoder.error);
  }
  if (!payload_codec::decodeField(*parsed, "windowId", scope.windowId, decoder) ||
      !payload_codec::decodeField(*parsed, "layerId", scope.layerId, decoder) ||
      !payload_codec::decodeField(*parsed, "profileId", scope.profileId, decoder)) {
    return std::move(*decoder.error);
  }
  return scope;
}

std::string NativeBridgeError::description() const {
  return kind_ == Kind::closed ? std::string("This menu has closed.") : message_;
}

}  // namespace tamsel_ui
