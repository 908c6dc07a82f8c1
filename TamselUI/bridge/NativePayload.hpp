#pragma once
// What every payload record obeys: how it is decoded from JSON, encoded back,
// and how decoding reports a failure. The records themselves are declared
// once, in NativePayloadRecords.def, and get these operations from there.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"

namespace tamsel_ui {

// Why a JSON value does not fit a record. The path runs from the outermost
// value to the failing member: member names and array positions.
struct NativeDecodeError {
  enum class Kind {
    missingMember,    // a required member is not there
    unexpectedValue,  // null where a value is required, or another JSON type
    corruptedData,    // not JSON at all, or a variant tag that names no case
  };

  Kind kind = Kind::corruptedData;
  std::vector<std::string> path;
  std::string detail;

  std::string pathText() const;     // "downloads.0.totalBytes"; "" at the top
  std::string description() const;  // for people: kind, path and detail
  bool operator==(const NativeDecodeError&) const = default;
};

// Why a record could not be written as JSON (a number JSON cannot express).
struct NativeEncodeError {
  std::vector<std::string> path;
  std::string detail;
  std::string description() const;
};

namespace schema {

enum class Presence { required, optional };
template <typename T, Presence P>
using field_t = std::conditional_t<P == Presence::optional, std::optional<T>, T>;

// The field types the record table is written in.
using Str = std::string;
using Num = double;  // every number, counts and positions included
using Bool = bool;
template <typename T>
using List = std::vector<T>;
using OptionalStringMap = std::map<std::string, std::optional<std::string>>;

}  // namespace schema

// The one way bytes from the host become a JSON tree: one JSON text, a bare
// scalar allowed, UTF-8 checked, nesting limited so that no later walk over
// the tree can exhaust the stack. On failure `why` holds the parser's message.
std::optional<nlohmann::json> parseNativeJson(std::string_view bytes, std::string& why);

// Decoding and encoding by the record rules; defined for every record and
// variant of the table and for the maps of records that answers use.
template <typename R>
common::Result<R, NativeDecodeError> decodePayload(const nlohmann::json& value);
template <typename R>
common::Result<nlohmann::json, NativeEncodeError> encodePayload(const R& record);

// Bytes that are not JSON fail as corrupted data at the empty path.
template <typename R>
common::Result<R, NativeDecodeError> decodePayloadText(std::string_view bytes) {
  std::string why;
  auto parsed = parseNativeJson(bytes, why);
  if (!parsed) return NativeDecodeError{NativeDecodeError::Kind::corruptedData, {}, std::move(why)};
  return decodePayload<R>(*parsed);
}

// The name a decoding report uses for a payload type.
template <typename R>
struct NativePayloadName {
  static constexpr std::string_view value = R::payloadName;
};

}  // namespace tamsel_ui
