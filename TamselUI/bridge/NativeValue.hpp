#pragma once
// The bridge's dynamically typed JSON value, the identity of one surface, and
// the error that bridge queries and surface creation fail with.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TamselUI/bridge/NativePayload.hpp"
#include "common/error/error.hpp"

namespace tamsel_ui {

class NativeValue;
using NativeArray = std::vector<NativeValue>;
using NativeObject = std::map<std::string, NativeValue, std::less<>>;

// Why bytes did not give a value, or a value did not give JSON text.
struct NativeJsonError {
  std::string message;
};

// A JSON value with exactly six cases. Booleans stay apart from numbers
// (`true` is never `1`), every number is a double, object members keep no
// order. Keyed access never fails: it answers null for whatever is missing.
class NativeValue {
 public:
  enum class Case { boolean, number, string, array, object, null };

  NativeValue();  // null
  NativeValue(std::nullptr_t) : NativeValue() {}
  NativeValue(bool b) : NativeValue(nlohmann::json(b)) {}
  NativeValue(double d);
  NativeValue(int i) : NativeValue(static_cast<double>(i)) {}
  NativeValue(std::int64_t i) : NativeValue(static_cast<double>(i)) {}
  NativeValue(std::string s) : NativeValue(nlohmann::json(std::move(s))) {}
  NativeValue(std::string_view s) : NativeValue(std::string(s)) {}
  NativeValue(const char* s) : NativeValue(std::string(s)) {}
  NativeValue(NativeArray elements);
  NativeValue(NativeObject members);

  // From any parsed JSON tree: true/false stay booleans, every other number
  // becomes a double, null (and nothing else) becomes null.
  static NativeValue fromJson(nlohmann::json json);

  // One JSON text, a bare scalar at the top allowed. Fails with the parser's
  // message on anything else, the empty text included.
  static common::Result<NativeValue, NativeJsonError> json(std::string_view bytes);

  Case kind() const;
  bool isNull() const { return node_->is_null(); }

  // Exactly one JSON value. Fails (writing nothing) for a number JSON cannot
  // express and for text that is not valid UTF-8.
  common::Result<std::string, NativeJsonError> encoded() const;

  NativeValue operator[](std::string_view key) const;
  std::optional<std::string> string() const;
  std::optional<bool> boolean() const;
  std::optional<double> number() const;
  NativeArray array() const;                   // empty unless an array
  std::optional<NativeObject> object() const;  // absent unless an object

  // Into a payload record by the record rules: the value must be expressible
  // as JSON text (as if written out and read back) and then fit the record.
  template <typename R>
  common::Result<R, NativeDecodeError> decode() const {
    if (auto bad = unencodable()) return *bad;
    return decodePayload<R>(*node_);
  }

  // Same case and equal payloads; 1 is not true, NaN equals nothing.
  bool operator==(const NativeValue& other) const;

  const nlohmann::json& jsonTree() const { return *node_; }

 private:
  explicit NativeValue(nlohmann::json json);
  NativeValue(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* node)
      : root_(std::move(root)), node_(node) {}
  std::optional<NativeDecodeError> unencodable() const;

  // A value is immutable, so members and elements share their parent's
  // tree: keyed access and copies cost no deep copy. The tree holds only
  // what the six cases allow (integral doubles may be stored as integers,
  // so that they are written without ".0"); never a binary value.
  std::shared_ptr<const nlohmann::json> root_;
  const nlohmann::json* node_;
};

// The window, layer and profile of one surface, from the scope JSON of
// `create`. All three are required strings; further members are ignored.
struct NativeScope {
  std::string windowId;
  std::string layerId;
  std::string profileId;

  static common::Result<NativeScope, NativeDecodeError> decode(std::string_view json);
  bool operator==(const NativeScope&) const = default;
};

// A failed bridge query or surface creation.
class NativeBridgeError {
 public:
  enum class Kind { failed, closed };

  static NativeBridgeError failed(std::string message) { return NativeBridgeError(Kind::failed, std::move(message)); }
  static NativeBridgeError closed() { return NativeBridgeError(Kind::closed, {}); }

  Kind kind() const { return kind_; }
  // What the host is shown: the message, or "This menu has closed.".
  std::string description() const;
  bool operator==(const NativeBridgeError&) const = default;

 private:
  NativeBridgeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace tamsel_ui
