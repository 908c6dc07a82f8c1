#include "TamselUI/bridge/NativePayload.hpp"

#include <cmath>
#include <limits>

#include "TamselUI/bridge/NativePayloadCodec.hpp"
#include "TamselUI/bridge/NativeText.hpp"

namespace tamsel_ui {

namespace {

std::string joinPath(const std::vector<std::string>& path) {
  std::string text;
  for (const auto& part : path) {
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

// Deeper than anything the host sends; keeps every later recursive walk of
// a parsed tree (encoding, comparing, converting) far from the stack's end.
constexpr std::size_t kMaxNesting = 512;

// The DOM builder of the JSON library, with a nesting limit and the parser's
// message kept.
class LimitedSax {
 public:
  using Json = nlohmann::json;
  explicit LimitedSax(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Json::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Json::number_float_t n, const Json::string_t& s) { return dom_.number_float(n, s); }
  bool string(Json::string_t& s) { return dom_.string(s); }
  bool binary(Json::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message = e.what();
    return false;
  }

  std::string message;

 private:
  bool enter() {
    if (++depth_ <= kMaxNesting) return true;
    message = "JSON nested more than " + std::to_string(kMaxNesting) + " levels deep";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

std::string NativeDecodeError::pathText() const { return joinPath(path); }

std::string NativeDecodeError::description() const {
  std::string where = path.empty() ? "the top level" : "\"" + pathText() + "\"";
  switch (kind) {
    case Kind::missingMember: return "The data lacks " + where + ".";
    case Kind::unexpectedValue: return "The data has an unexpected value at " + where + ": " + detail + ".";
    case Kind::corruptedData: break;
  }
  return "The data is corrupted at " + where + ": " + detail + ".";
}

std::string NativeEncodeError::description() const {
  return "Cannot write " + (path.empty() ? std::string("the value") : "\"" + joinPath(path) + "\"") +
         " as JSON: " + detail + ".";
}

std::optional<nlohmann::json> parseNativeJson(std::string_view bytes, std::string& why) {
  nlohmann::json result;
  LimitedSax sax(result);
  bool ok = nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    why = sax.message.empty() ? std::string("the data is not valid JSON") : sax.message;
    return std::nullopt;
  }
  return result;
}

namespace payload_codec {

Json numberJson(double d) {
  // Whole numbers within the exactly representable range are written
  // without a fraction; the value read back is the same double.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (d == std::trunc(d) && std::fabs(d) <= kExact && !(d == 0 && std::signbit(d))) {
    return Json(static_cast<std::int64_t>(d));
  }
  return Json(d);
}

bool decodeValue(const Json& v, std::string& out, Decoder& d) {
  if (!v.is_string()) return d.unexpected(v, "a string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool decodeValue(const Json& v, double& out, Decoder& d) {
  if (!v.is_number()) return d.unexpected(v, "a number");
  out = v.get<double>();
  return true;
}

bool decodeValue(const Json& v, bool& out, Decoder& d) {
  if (!v.is_boolean()) return d.unexpected(v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool decodeValue(const Json& v, schema::OptionalStringMap& out, Decoder& d) {
  if (!v.is_object()) return d.unexpected(v, "an object");
  out.clear();
  for (const auto& [key, member] : v.items()) {
    if (member.is_null()) {
      out.emplace(key, std::nullopt);
      continue;
    }
    d.path.push_back(key);
    std::string text;
    if (!decodeValue(member, text, d)) return false;
    d.path.pop_back();
    out.emplace(key, std::move(text));
  }
  return true;
}

bool encodeValue(const std::string& v, Json& out, Encoder&) {
  out = v;
  return true;
}

bool encodeValue(double v, Json& out, Encoder& e) {
  if (!std::isfinite(v)) {
    e.error = NativeEncodeError{e.path, std::isnan(v) ? "not a number" : "an infinite number"};
    return false;
  }
  out = numberJson(v);
  return true;
}

bool encodeValue(bool v, Json& out, Encoder&) {
  out = v;
  return true;
}

// The one place encoding writes null: a map entry without a string.
bool encodeValue(const schema::OptionalStringMap& v, Json& out, Encoder&) {
  out = Json::object();
  for (const auto& [key, value] : v) out[key] = value ? Json(*value) : Json(nullptr);
  return true;
}

bool equalValue(const std::string& a, const std::string& b) { return canonicallyEquivalent(a, b); }
bool equalValue(double a, double b) { return a == b; }
bool equalValue(bool a, bool b) { return a == b; }

}  // namespace payload_codec

}  // namespace tamsel_ui
