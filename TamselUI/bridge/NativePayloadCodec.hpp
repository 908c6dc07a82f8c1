#pragma once
// The generic decoding, encoding and equality behind every payload record.
// Private to NativePayloadRecords.cpp and the bridge's own decoding of
// shared-shape values; other code uses decodePayload / encodePayload / ==.

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "TamselUI/bridge/NativePayload.hpp"
#include "TamselUI/bridge/NativeText.hpp"

namespace tamsel_ui::payload_codec {

using Json = nlohmann::json;
using Kind = NativeDecodeError::Kind;

template <typename T>
concept Record = requires {
  T::isPayloadRecord;
};
template <typename T>
concept Variant = requires {
  T::isPayloadVariant;
};

// Walks the value with the path of the member being read; the first failure
// is kept and ends the walk.
struct Decoder {
  std::vector<std::string> path;
  std::optional<NativeDecodeError> error;

  bool fail(Kind kind, std::string detail) {
    error = NativeDecodeError{kind, path, std::move(detail)};
    return false;
  }
  bool unexpected(const Json& found, std::string_view expected) {
    return fail(Kind::unexpectedValue,
                "expected " + std::string(expected) + ", found " + std::string(found.type_name()));
  }
};

struct Encoder {
  std::vector<std::string> path;
  std::optional<NativeEncodeError> error;
};

// Forward declarations, so that every overload is visible to the templates.
bool decodeValue(const Json& v, std::string& out, Decoder& d);
bool decodeValue(const Json& v, double& out, Decoder& d);
bool decodeValue(const Json& v, bool& out, Decoder& d);
bool decodeValue(const Json& v, schema::OptionalStringMap& out, Decoder& d);
template <typename T>
bool decodeValue(const Json& v, std::vector<T>& out, Decoder& d);
template <Record R>
bool decodeValue(const Json& v, std::map<std::string, R>& out, Decoder& d);
template <Record R>
bool decodeValue(const Json& v, R& out, Decoder& d);
template <Variant V>
bool decodeValue(const Json& v, V& out, Decoder& d);

bool encodeValue(const std::string& v, Json& out, Encoder& e);
bool encodeValue(double v, Json& out, Encoder& e);
bool encodeValue(bool v, Json& out, Encoder& e);
bool encodeValue(const schema::OptionalStringMap& v, Json& out, Encoder& e);
template <typename T>
bool encodeValue(const std::vector<T>& v, Json& out, Encoder& e);
template <Record R>
bool encodeValue(const std::map<std::string, R>& v, Json& out, Encoder& e);
template <Record R>
bool encodeValue(const R& v, Json& out, Encoder& e);
template <Variant V>
bool encodeValue(const V& v, Json& out, Encoder& e);

bool equalValue(const std::string& a, const std::string& b);
bool equalValue(double a, double b);
bool equalValue(bool a, bool b);
template <typename T>
bool equalValue(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool equalValue(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
bool equalValue(const std::map<std::string, T>& a, const std::map<std::string, T>& b);
template <Record R>
bool equalValue(const R& a, const R& b);
template <Variant V>
bool equalValue(const V& a, const V& b);

// Numbers JSON can write; integral doubles are stored as integers so that a
// count is written as 3, not 3.0 (negative zero stays a double).
Json numberJson(double d);

// ---- decoding -------------------------------------------------------------

template <typename T>
bool decodeValue(const Json& v, std::vector<T>& out, Decoder& d) {
  if (!v.is_array()) return d.unexpected(v, "an array");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    d.path.push_back(std::to_string(i));
    T element{};
    if (!decodeValue(v[i], element, d)) return false;
    d.path.pop_back();
    out.push_back(std::move(element));
  }
  return true;
}

template <Record R>
bool decodeValue(const Json& v, std::map<std::string, R>& out, Decoder& d) {
  if (!v.is_object()) return d.unexpected(v, "an object");
  out.clear();
  for (const auto& [key, member] : v.items()) {
    d.path.push_back(key);
    R record{};
    if (!decodeValue(member, record, d)) return false;
    d.path.pop_back();
    out.emplace(key, std::move(record));
  }
  return true;
}

// A required field: absent fails as missing, null as an unexpected value.
template <typename T>
bool decodeField(const Json& object, std::string_view name, T& out, Decoder& d) {
  auto it = object.find(name);
  d.path.emplace_back(name);
  if (it == object.end()) return d.fail(Kind::missingMember, "no member \"" + std::string(name) + "\"");
  if (!decodeValue(*it, out, d)) return false;
  d.path.pop_back();
  return true;
}

// An optional field: absent or null leaves it absent; anything else must fit.
template <typename T>
bool decodeField(const Json& object, std::string_view name, std::optional<T>& out, Decoder& d) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  d.path.emplace_back(name);
  T value{};
  if (!decodeValue(*it, value, d)) return false;
  d.path.pop_back();
  out = std::move(value);
  return true;
}

template <Record R>
bool decodeValue(const Json& v, R& out, Decoder& d) {
  if (!v.is_object()) return d.unexpected(v, "an object");
  bool ok = true;
  nativeFields(std::type_identity<R>{}, [&](std::string_view name, auto member) {
    if (ok) ok = decodeField(v, name, out.*member, d);
  });
  return ok;
}

// The tag chooses the case, compared exactly in case order; the case's
// payload is read from the same object, its own "kind" included.
template <Variant V>
bool decodeValue(const Json& v, V& out, Decoder& d) {
  if (!v.is_object()) return d.unexpected(v, "an object");
  std::string tag;
  if (!decodeField(v, "kind", tag, d)) return false;
  using Cases = decltype(V::value);
  if (tag == V::tags[0]) {
    std::variant_alternative_t<0, Cases> payload{};
    if (!decodeValue(v, payload, d)) return false;
    out = V(std::move(payload));
    return true;
  }
  if (tag == V::tags[1]) {
    std::variant_alternative_t<1, Cases> payload{};
    if (!decodeValue(v, payload, d)) return false;
    out = V(std::move(payload));
    return true;
  }
  d.path.emplace_back("kind");
  return d.fail(Kind::corruptedData, "Unknown " + std::string(V::payloadName) + " variant");
}

// ---- encoding -------------------------------------------------------------

template <typename T>
bool encodeValue(const std::vector<T>& v, Json& out, Encoder& e) {
  out = Json::array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    e.path.push_back(std::to_string(i));
    Json element;
    if (!encodeValue(v[i], element, e)) return false;
    e.path.pop_back();
    out.push_back(std::move(element));
  }
  return true;
}

template <Record R>
bool encodeValue(const std::map<std::string, R>& v, Json& out, Encoder& e) {
  out = Json::object();
  for (const auto& [key, record] : v) {
    e.path.push_back(key);
    Json member;
    if (!encodeValue(record, member, e)) return false;
    e.path.pop_back();
    out[key] = std::move(member);
  }
  return true;
}

template <typename T>
bool encodeField(Json& object, std::string_view name, const T& value, Encoder& e) {
  e.path.emplace_back(name);
  Json member;
  if (!encodeValue(value, member, e)) return false;
  e.path.pop_back();
  object[std::string(name)] = std::move(member);
  return true;
}

// Absent optional fields are left out; none is ever written as null.
template <typename T>
bool encodeField(Json& object, std::string_view name, const std::optional<T>& value, Encoder& e) {
  if (!value) return true;
  return encodeField(object, name, *value, e);
}

template <Record R>
bool encodeValue(const R& v, Json& out, Encoder& e) {
  out = Json::object();
  bool ok = true;
  nativeFields(std::type_identity<R>{}, [&](std::string_view name, auto member) {
    if (ok) ok = encodeField(out, name, v.*member, e);
  });
  return ok;
}

// The payload alone: its own "kind" is the tag on the wire.
template <Variant V>
bool encodeValue(const V& v, Json& out, Encoder& e) {
  return std::visit([&](const auto& payload) { return encodeValue(payload, out, e); }, v.value);
}

// ---- equality -------------------------------------------------------------

template <typename T>
bool equalValue(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || equalValue(*a, *b);
}

template <typename T>
bool equalValue(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equalValue(a[i], b[i])) return false;
  }
  return true;
}

template <typename T>
bool equalValue(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !equalValue(ia->second, ib->second)) return false;
  }
  return true;
}

template <Record R>
bool equalValue(const R& a, const R& b) {
  bool equal = true;
  nativeFields(std::type_identity<R>{}, [&](std::string_view, auto member) {
    if (equal) equal = equalValue(a.*member, b.*member);
  });
  return equal;
}

template <Variant V>
bool equalValue(const V& a, const V& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& pa) {
        using P = std::decay_t<decltype(pa)>;
        return equalValue(pa, std::get<P>(b.value));
      },
      a.value);
}

}  // namespace tamsel_ui::payload_codec
