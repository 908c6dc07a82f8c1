#include "TamselUI/bridge/NativePayloadRecords.hpp"

#include "TamselUI/bridge/NativePayloadCodec.hpp"

namespace tamsel_ui {

static_assert(kNativePayloadTypeCount == 78, "the schema has 77 records and one tagged variant");

template <typename R>
common::Result<R, NativeDecodeError> decodePayload(const nlohmann::json& value) {
  payload_codec::Decoder decoder;
  R record{};
  if (!payload_codec::decodeValue(value, record, decoder)) return std::move(*decoder.error);
  return record;
}

template <typename R>
common::Result<nlohmann::json, NativeEncodeError> encodePayload(const R& record) {
  payload_codec::Encoder encoder;
  nlohmann::json out;
  if (!payload_codec::encodeValue(record, out, encoder)) return std::move(*encoder.error);
  return out;
}

#define NATIVE_OPERATIONS(R)                                                             \
  template common::Result<R, NativeDecodeError> decodePayload<R>(const nlohmann::json&); \
  template common::Result<nlohmann::json, NativeEncodeError> encodePayload<R>(const R&); \
  bool R::operator==(const R& other) const { return payload_codec::equalValue(*this, other); }
#define NATIVE_RECORD(R) NATIVE_OPERATIONS(R)
#define NATIVE_FIELD(...)
#define NATIVE_END(R)
#define NATIVE_VARIANT(V, ...) NATIVE_OPERATIONS(V)
#include "TamselUI/bridge/NativePayloadRecords.def"
#undef NATIVE_RECORD
#undef NATIVE_FIELD
#undef NATIVE_END
#undef NATIVE_VARIANT

template common::Result<NativeSitePermissionsMap, NativeDecodeError> decodePayload<NativeSitePermissionsMap>(
    const nlohmann::json&);
template common::Result<nlohmann::json, NativeEncodeError> encodePayload<NativeSitePermissionsMap>(
    const NativeSitePermissionsMap&);

}  // namespace tamsel_ui
