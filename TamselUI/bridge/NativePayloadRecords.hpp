#pragma once
// The payload records into which host snapshots, presentations and query
// answers decode. Every record is a plain value: built from all its fields in
// declaration order (designated initialisers name them), read field by field,
// decoded and encoded by the rules of NativePayload.hpp, and compared with
// `==` (numbers as doubles, strings as canonically equivalent Unicode).

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "TamselUI/bridge/NativePayload.hpp"

namespace tamsel_ui {

using namespace schema;  // the table's type names

#define NATIVE_RECORD(R)                                \
  struct R {                                            \
    static constexpr std::string_view payloadName = #R; \
    static constexpr bool isPayloadRecord = true;
#define NATIVE_FIELD(name, T, presence) field_t<T, Presence::presence> name;
#define NATIVE_END(R)                    \
  bool operator==(const R& other) const; \
  }                                      \
  ;
// The one tagged variant: its JSON form is one flat object whose "kind" is
// the tag and whose other members belong to the chosen case's payload.
#define NATIVE_VARIANT(V, caseA, tagA, PayloadA, caseB, tagB, PayloadB) \
  struct V {                                                            \
    static constexpr std::string_view payloadName = #V;                 \
    static constexpr bool isPayloadVariant = true;                      \
    static constexpr std::array<std::string_view, 2> tags{tagA, tagB};  \
    std::variant<PayloadA, PayloadB> value;                             \
    V() = default;                                                      \
    V(PayloadA payload) : value(std::move(payload)) {}                  \
    V(PayloadB payload) : value(std::move(payload)) {}                  \
    const PayloadA* caseA() const { return std::get_if<0>(&value); }    \
    const PayloadB* caseB() const { return std::get_if<1>(&value); }    \
    bool operator==(const V& other) const;                              \
  };
#include "TamselUI/bridge/NativePayloadRecords.def"
#undef NATIVE_RECORD
#undef NATIVE_FIELD
#undef NATIVE_END
#undef NATIVE_VARIANT

// The field list of every record, for the generic operations: calls
// f(name, pointer to member) once per field, in declaration order.
#define NATIVE_RECORD(R)                                      \
  template <typename F>                                       \
  constexpr void nativeFields(std::type_identity<R>, F&& f) { \
    using Self = R;
#define NATIVE_FIELD(name, T, presence) f(std::string_view(#name), &Self::name);
#define NATIVE_END(R) }
#define NATIVE_VARIANT(...)
#include "TamselUI/bridge/NativePayloadRecords.def"
#undef NATIVE_RECORD
#undef NATIVE_FIELD
#undef NATIVE_END
#undef NATIVE_VARIANT

// The answer of the domain permissions query: permission kind -> value.
using NativeSitePermissionsMap = std::map<std::string, NativeSitePermissionsValue>;
template <>
struct NativePayloadName<NativeSitePermissionsMap> {
  static constexpr std::string_view value = "[String: NativeSitePermissionsValue]";
};

// How many payload types the table declares (records and variants).
inline constexpr int kNativePayloadTypeCount = 0
#define NATIVE_RECORD(R) +1
#define NATIVE_FIELD(...)
#define NATIVE_END(R)
#define NATIVE_VARIANT(...) +1
#include "TamselUI/bridge/NativePayloadRecords.def"
#undef NATIVE_RECORD
#undef NATIVE_FIELD
#undef NATIVE_END
#undef NATIVE_VARIANT
    ;

}  // namespace tamsel_ui
