#include "TamselUI/bridge/NativeValue.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativePayloadRecords.hpp"

namespace tamsel_ui {
namespace {

NativeValue parse(std::string_view text) {
  auto v = NativeValue::json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : NativeValue();
}

TEST(NativeValue, ParsesEveryCaseAndKeepsBooleansApartFromNumbers) {
  struct Case {
    std::string_view text;
    NativeValue::Case kind;
  } cases[] = {
      {"true", NativeValue::Case::boolean},  {"1", NativeValue::Case::number},
      {"1.5e3", NativeValue::Case::number},  {"-0", NativeValue::Case::number},
      {"\"a\"", NativeValue::Case::string},  {"[1,true]", NativeValue::Case::array},
      {"{}", NativeValue::Case::object},     {"null", NativeValue::Case::null},
      {" \n 7 ", NativeValue::Case::number},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).kind(), c.kind) << c.text;

  EXPECT_EQ(parse("true").boolean(), true);
  EXPECT_EQ(parse("1").boolean(), std::nullopt);
  EXPECT_EQ(parse("1").number(), 1.0);
  EXPECT_EQ(parse("true").number(), std::nullopt);
  EXPECT_NE(parse("true"), parse("1"));
  EXPECT_NE(parse("0"), parse("false"));
}

TEST(NativeValue, RefusesWhatIsNotOneJsonText) {
  for (std::string_view text : {"", " ", "{", "[1,]", "1 2", "{\"a\":1,}", "nul", "'a'", "\"\xff\"", "1e400", "NaN"}) {
    auto v = NativeValue::json(text);
    EXPECT_FALSE(v.ok()) << text;
    if (!v.ok()) { EXPECT_FALSE(v.error().message.empty()); }
  }
}

TEST(NativeValue, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  std::string deep(100000, '[');
  EXPECT_FALSE(NativeValue::json(deep).ok());
  std::string fine = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(NativeValue::json(fine).ok());
}

TEST(NativeValue, SubscriptChainsThroughMissingMembersEndInNull) {
  auto v = parse(R"({"a":{"b":[1,2]},"n":null,"s":"x"})");
  EXPECT_EQ(v["a"]["b"].array().size(), 2u);
  EXPECT_TRUE(v["missing"]["deeper"]["still"].isNull());
  EXPECT_TRUE(v["n"].isNull());
  EXPECT_EQ(v["n"], v["missing"]);         // a null member and no member look alike
  EXPECT_TRUE(v["a"]["b"]["0"].isNull());  // subscript on an array
  EXPECT_TRUE(v["s"]["x"].isNull());
  EXPECT_TRUE(v.array().empty());  // array of an object
  EXPECT_EQ(v["s"].string(), "x");
  EXPECT_EQ(v["a"].string(), std::nullopt);
  EXPECT_EQ(v.object()->size(), 3u);
  EXPECT_FALSE(v["s"].object().has_value());
}

TEST(NativeValue, EqualityGoesByCaseAndPayload) {
  auto parsed = parse(R"({"a":1})");
  EXPECT_EQ(parsed, NativeValue(NativeObject{{"a", 1.0}}));
  EXPECT_NE(parsed, NativeValue(NativeObject{{"a", "1"}}));
  EXPECT_NE(parsed, NativeValue(NativeObject{{"a", 1.0}, {"b", nullptr}}));
  EXPECT_EQ(parse("[1,2]"), NativeValue(NativeArray{1, 2.0}));
  EXPECT_NE(parse("[1,2]"), NativeValue(NativeArray{2, 1}));
  EXPECT_EQ(parse(R"({"x":1,"y":2})"), parse(R"({"y":2.0,"x":1})"));
  NativeValue nan(std::nan(""));
  EXPECT_NE(nan, nan);
  EXPECT_EQ(NativeValue(), NativeValue(nullptr));
}

TEST(NativeValue, EncodesCompactJsonAndRefusesNumbersJsonCannotHold) {
  NativeValue message(NativeObject{
      {"kind", "ready"}, {"presentation", 3}, {"answers", 2.5}, {"ok", true}, {"list", NativeArray{nullptr, "t\"x"}}});
  auto text = message.encoded();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"answers":2.5,"kind":"ready","list":[null,"t\"x"],"ok":true,"presentation":3})");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(NativeValue(bad).encoded().ok());
    EXPECT_FALSE(NativeValue(NativeObject{{"deep", NativeArray{bad}}}).encoded().ok());
  }
  EXPECT_FALSE(NativeValue(std::string("\xc3")).encoded().ok());
  EXPECT_EQ(*NativeValue(-0.0).encoded(), "-0.0");
  EXPECT_EQ(*NativeValue(1e300).encoded(), "1e+300");
}

TEST(NativeValue, RoundTripsThroughText) {
  for (std::string_view text : {R"({"a":[1,2.5,"x",null,true,{"b":{}}]})", "\"bare\"", "12", "null", "[]"}) {
    auto v = parse(text);
    auto again = NativeValue::json(*v.encoded());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, v) << text;
  }
}

TEST(NativeValue, DecodesRecordsAndRefusesUnencodableValues) {
  auto v = parse(R"({"factor":1,"canZoomIn":true,"canZoomOut":false})");
  auto zoom = v.decode<NativeZoomSnapshot>();
  ASSERT_TRUE(zoom.ok());
  EXPECT_EQ(zoom->factor, 1.0);

  auto bad = NativeValue(NativeObject{{"factor", std::nan("")}, {"canZoomIn", true}, {"canZoomOut", true}})
                 .decode<NativeZoomSnapshot>();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().pathText(), "factor");

  auto wrong = parse(R"({"factor":"1","canZoomIn":true,"canZoomOut":false})").decode<NativeZoomSnapshot>();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, NativeDecodeError::Kind::unexpectedValue);
}

// The site options answers carry their record under a member; the state
// takes the member out of the untyped answer and decodes it.
TEST(NativeValue, SiteOptionsAnswersDecodeFromTheirMember) {
  auto permissions = parse(
      R"({"permissions":{"camera":{"allowed":true,"denied":false},"geolocation":{"allowed":false,"denied":true}}})");
  auto map = permissions["permissions"].decode<NativeSitePermissionsMap>();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 2u);
  EXPECT_TRUE(map->at("geolocation").denied);
  EXPECT_TRUE(parse(R"({"permissions":{}})")["permissions"].decode<NativeSitePermissionsMap>()->empty());
  auto partial =
      parse(R"({"permissions":{"camera":{"allowed":true}}})")["permissions"].decode<NativeSitePermissionsMap>();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().pathText(), "camera.denied");
  EXPECT_FALSE(parse("{}")["permissions"].decode<NativeSitePermissionsMap>().ok());  // null is no map

  auto certificate = parse(
      R"({"certificate":{"subject":"s","issuer":"i","validFrom":"","validTo":"t","protocol":"TLS 1.3","fingerprint":"f"}})");
  EXPECT_TRUE(certificate["certificate"].decode<NativeSiteCertificate>().ok());
  auto devices = parse(
      R"({"permissions":{"serial":[{"deviceKey":"k","grantedAt":1,"lastUsedAt":2}],"bluetooth":[],"hid":[],"usb":[],"blocked":{"serial":false,"bluetooth":false,"hid":true,"usb":false}}})");
  auto decodedDevices = devices["permissions"].decode<NativeSiteDevicePermissions>();
  ASSERT_TRUE(decodedDevices.ok());
  EXPECT_TRUE(decodedDevices->blocked.hid);
  EXPECT_EQ(encodePayload(decodedDevices->serial[0])->dump(), R"({"deviceKey":"k","grantedAt":1,"lastUsedAt":2})");
}

TEST(NativeScope, DecodesTheThreeIdsAndNamesTheMissingOne) {
  auto scope = NativeScope::decode(R"({"windowId":"w","layerId":"l","profileId":"p","extra":1})");
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(*scope, (NativeScope{"w", "l", "p"}));

  struct Case {
    std::string_view text;
    NativeDecodeError::Kind kind;
    std::string path;
  } cases[] = {
      {R"({"windowId":"w","layerId":"l"})", NativeDecodeError::Kind::missingMember, "profileId"},
      {R"({"windowId":"w","layerId":1,"profileId":"p"})", NativeDecodeError::Kind::unexpectedValue, "layerId"},
      {R"({"windowId":null,"layerId":"l","profileId":"p"})", NativeDecodeError::Kind::unexpectedValue, "windowId"},
      {R"(["w","l","p"])", NativeDecodeError::Kind::unexpectedValue, ""},
      {R"(not json)", NativeDecodeError::Kind::corruptedData, ""},
  };
  for (const auto& c : cases) {
    auto r = NativeScope::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().pathText(), c.path) << c.text;
  }
  EXPECT_NE(NativeScope::decode(R"({"windowId":"w","layerId":"l"})").error().description().find("profileId"),
            std::string::npos);
}

TEST(NativeBridgeError, DescribesItself) {
  EXPECT_EQ(NativeBridgeError::closed().description(), "This menu has closed.");
  EXPECT_EQ(NativeBridgeError::failed("Unknown native UI route: /x").description(), "Unknown native UI route: /x");
}

}  // namespace
}  // namespace tamsel_ui
