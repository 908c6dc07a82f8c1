#include "TamselUI/bridge/NativePayloadRecords.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

std::string kindName(NativeDecodeError::Kind kind) {
  switch (kind) {
    case NativeDecodeError::Kind::missingMember: return "missing";
    case NativeDecodeError::Kind::unexpectedValue: return "unexpected";
    case NativeDecodeError::Kind::corruptedData: return "corrupted";
  }
  return "?";
}

// "ok", or the failure's kind and path: "missing downloads.0.totalBytes".
template <typename R>
std::string outcome(std::string_view json) {
  auto r = decodePayloadText<R>(json);
  if (r.ok()) return "ok";
  return kindName(r.error().kind) + " " + r.error().pathText();
}

template <typename R>
R decoded(std::string_view json) {
  auto r = decodePayloadText<R>(json);
  EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().description());
  return r.ok() ? *r : R{};
}

template <typename R>
std::string encoded(const R& record) {
  auto r = encodePayload(record);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->dump() : "";
}

struct Case {
  std::string name;
  std::function<std::string(std::string_view)> decode;
  std::string json;
  std::string expected;
};

template <typename R>
std::function<std::string(std::string_view)> as() {
  return [](std::string_view json) { return outcome<R>(json); };
}

// One table for the decoding rules, across the records that show each.
TEST(NativePayloadRecords, DecodingRulesAndFailurePaths) {
  const std::string item = R"({"downloadId":"d","filename":"f","totalBytes":10,"savePath":"/p","status":"done"})";
  const std::string tab =
      R"({"url":"u","title":"t","latestUserText":"","latestUserBlocks":[],"latestAssistantText":"","tabId":"1","variant":"v","isAppUrl":false,"tabKind":"k"})";
  Case cases[] = {
      // Types: no second JSON type is accepted for a field.
      {"integer number", as<NativeFindOnPageResults>(), R"({"amountResults":3,"activeMatch":1})", "ok"},
      {"digits string for number", as<NativeFindOnPageResults>(), R"({"amountResults":"3","activeMatch":1})",
       "unexpected amountResults"},
      {"1 for boolean", as<NativeActivePageSummary>(), R"({"url":"u","title":"t","canSave":1})", "unexpected canSave"},
      {"\"true\" for boolean", as<NativeActivePageSummary>(), R"({"url":"u","title":"t","canSave":"true"})",
       "unexpected canSave"},
      {"true for boolean", as<NativeActivePageSummary>(), R"({"url":"u","title":"t","canSave":true})", "ok"},
      {"key differs in case", as<NativeActivePageSummary>(), R"({"url":"u","title":"t","CanSave":true})",
       "missing canSave"},
      {"required null", as<NativeActivePageSummary>(), R"({"url":null,"title":"t","canSave":true})", "unexpected url"},
      {"optional null", as<NativeFindOnPageResults>(), R"({"amountResults":1,"activeMatch":1,"error":null})", "ok"},
      {"optional wrong type", as<NativeFindOnPageResults>(), R"({"amountResults":1,"activeMatch":1,"error":5})",
       "unexpected error"},
      {"optional record given an array", as<NativeCopyToast>(), R"({"message":"m","variant":"v","progress":[]})",
       "unexpected progress"},
      {"not an object", as<NativeAuthIdentity>(), "[]", "unexpected "},
      {"null body", as<NativeAuthIdentity>(), "null", "unexpected "},
      {"not JSON", as<NativeAuthIdentity>(), "{oops", "corrupted "},
      {"unknown members ignored everywhere", as<NativeDownloadsWidgetSnapshot>(),
       R"({"x":1,"downloads":[{"downloadId":"d","filename":"f","totalBytes":1,"savePath":"s","status":"s","y":[]}]})",
       "ok"},
      // Paths run from the top through array positions.
      {"bad element fails the whole", as<NativeDownloadsWidgetSnapshot>(),
       "{\"downloads\":[" + item + R"(,{"downloadId":"d","filename":"f","savePath":"/p","status":"done"}]})",
       "missing downloads.1.totalBytes"},
      {"wrong type deep in an array", as<NativeDownloadsWidgetSnapshot>(),
       R"({"downloads":[{"downloadId":"d","filename":"f","totalBytes":"10","savePath":"/p","status":"s"}]})",
       "unexpected downloads.0.totalBytes"},
      {"null element", as<NativeRecentHistorySnapshot>(), R"({"entries":[null]})", "unexpected entries.0"},
      {"string list with a number", as<NativeAccountOverview>(),
       R"({"inviteTitle":"i","planConnection":{"title":"t","plans":["a",1]}})", "unexpected planConnection.plans.1"},
      {"nested required inside optional", as<NativeAccountOverview>(),
       R"({"inviteTitle":"i","teamCard":{"title":"t"}})", "missing teamCard.organizationId"},
      {"overview needs inviteTitle", as<NativeAccountOverview>(),
       R"({"teamCard":{"organizationId":"o","title":"t"},"ownCard":{"title":"t"}})", "missing inviteTitle"},
      {"only inviteTitle", as<NativeAccountOverview>(), R"({"inviteTitle":"i"})", "ok"},
      {"balance remaining as number", as<NativeCreditOverview>(),
       R"({"status":"s","balance":{"remaining":1,"total":"t","percentage":5}})", "unexpected balance.remaining"},
      {"user without email", as<NativeAuthIdentity>(), R"({"user":{"id":"i"}})", "missing user.email"},
      {"colour item lacks a string", as<NativeAppearanceSnapshot>(),
       R"({"isDevelopment":false,"theme":"t","tabOrientation":"o","isIncognito":false,"colors":[{"id":"i","label":"l","light":"a","dark":"b","chromeLight":"c","chromeDark":"d","previewLight":"e"}]})",
       "missing colors.0.previewDark"},
      {"isIncognito as string", as<NativeAppearanceSnapshot>(),
       R"({"isDevelopment":false,"theme":"t","tabOrientation":"o","isIncognito":"false","colors":[]})",
       "unexpected isIncognito"},
      {"profiles need currentProfileId", as<NativeDeviceProfilesSnapshot>(), R"({"profiles":[]})",
       "missing currentProfileId"},
      {"pending action icon as number", as<NativePendingActionPreviews>(),
       R"({"actions":[{"id":"a","title":"t","description":"d","iconKind":"k","icon":3}]})",
       "unexpected actions.0.icon"},
      {"tooltip without shortcutKeys", as<NativeTooltipPresentation>(),
       R"({"requestId":"r","text":"t","shortcut":"","platform":"mac","maxWidth":1,"maxHeight":2})",
       "missing shortcutKeys"},
      {"flight without to", as<NativeDownloadArrivalFlight>(), R"({"flightId":"f","from":{"x":1,"y":2}})",
       "missing to"},
      {"flight from lacks y", as<NativeDownloadArrivalFlight>(),
       R"({"flightId":"f","from":{"x":1},"to":{"x":1,"y":2,"width":3,"height":4}})", "missing from.y"},
      {"editor folder lacks name", as<NativeBookmarkEditorPresentation>(),
       R"({"generation":1,"url":"u","name":"n","folderId":"f","isExisting":true,"folders":[{"id":"x"}]})",
       "missing folders.0.name"},
      {"widget without items", as<NativeBookmarkWidgetPresentation>(), R"({"folderId":"f","firstIndex":0,"depth":0})",
       "missing items"},
      {"action without textColor", as<NativeExtensionToolbarSnapshot>(),
       R"({"pinnedExtensionIds":[],"actions":[{"id":"i","name":"n","title":"t","text":"","enabled":true,"iconModified":0,"requestsAccess":false}],"reloadRequired":false,"activeToolbarExtensionIds":[]})",
       "missing actions.0.textColor"},
      {"icons value neither string nor null", as<NativeExtensionToolbarIcons>(), R"({"icons":{"a":"x","b":1}})",
       "unexpected icons.b"},
      {"icon table without icons", as<NativeExtensionToolbarIcons>(), "{}", "missing icons"},
      {"context with secure null", as<NativeSiteControlContext>(),
       R"({"generation":1,"pageId":"p","url":"u","domain":"d","origin":"o","secure":null})", "unexpected secure"},
      {"permission value lacks denied", as<NativeSitePermissionsMap>(),
       R"({"camera":{"allowed":true,"denied":false},"mic":{"allowed":true}})", "missing mic.denied"},
      {"empty permissions map", as<NativeSitePermissionsMap>(), "{}", "ok"},
      {"device answer without hid", as<NativeSiteDevicePermissions>(),
       R"({"serial":[],"bluetooth":[],"usb":[],"blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}})",
       "missing hid"},
      {"serial vendorId as number", as<NativeSiteDevicePermissions>(),
       R"({"serial":[{"deviceKey":"k","vendorId":5,"grantedAt":1,"lastUsedAt":2}],"bluetooth":[],"hid":[],"usb":[],"blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}})",
       "unexpected serial.0.vendorId"},
      {"usb vendorId as string", as<NativeSiteDevicePermissions>(),
       R"({"serial":[],"bluetooth":[],"hid":[],"usb":[{"deviceKey":"k","vendorId":"5","productId":1,"grantedAt":1,"lastUsedAt":2}],"blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}})",
       "unexpected usb.0.vendorId"},
      {"bluetooth with deviceKey", as<NativeSiteDevicePermissions>(),
       R"({"serial":[],"bluetooth":[{"deviceKey":"k","deviceName":"n","grantedAt":1,"lastUsedAt":2}],"hid":[],"usb":[],"blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}})",
       "missing bluetooth.0.deviceId"},
      {"hand-off extension lacks name", as<NativePermissionPromptContext>(),
       R"({"generation":1,"adBlockerHandOff":{"moment":"m","extension":{"id":"i"},"tamselBlockerOn":true}})",
       "missing adBlockerHandOff.extension.name"},
      {"warning lacks details", as<NativePermissionPromptContext>(), R"({"generation":1,"warnings":[{"message":"m"}]})",
       "missing warnings.0.details"},
      {"card without theme", as<NativeDragCard>(),
       R"({"title":"t","count":2,"tabWidth":1,"tabHeight":1,"progress":0,"present":true})", "missing theme"},
      {"count as string", as<NativeDragCard>(),
       R"({"title":"t","count":"2","tabWidth":1,"tabHeight":1,"progress":0,"present":true,"theme":"x"})",
       "unexpected count"},
      {"presence origin lacks x", as<NativeDragCard>(),
       R"({"title":"t","count":2,"tabWidth":1,"tabHeight":1,"progress":0,"present":true,"theme":"x","presenceOrigin":{"y":1}})",
       "missing presenceOrigin.x"},
      {"targets without zones", as<NativeTabDragTargets>(), R"({"status":"s","accent":"a"})", "missing zones"},
      {"closed phase alone", as<NativeSplitViewMenu>(), R"({"phase":"closed"})", "missing generation"},
      {"native without right", as<NativeSplitViewMenu>(),
       R"({"phase":"open","generation":1,"native":{"even":true,"left":{"title":"l"}}})", "missing native.right"},
      {"side without title", as<NativeSplitViewMenu>(),
       R"({"phase":"open","generation":1,"native":{"even":true,"left":{"title":"l"},"right":{"faviconUrl":"f"}}})",
       "missing native.right.title"},
      {"hover with phase only", as<NativeTabHoverPresentation>(), R"({"phase":"p"})", "ok"},
      {"hover tab without blocks", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","tab":{"url":"u","title":"t","latestUserText":"","latestAssistantText":"","tabId":"1","variant":"v","isAppUrl":false,"tabKind":"k"}})",
       "missing tab.latestUserBlocks"},
      {"hover tab complete", as<NativeTabHoverPresentation>(), R"({"phase":"p","tab":)" + tab + "}", "ok"},
      {"group tab favicon null", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","group":{"variant":"v","groupId":"g","groupTitle":"t","tabs":[{"id":"1","title":"t","url":"u","faviconUrl":null}]}})",
       "unexpected group.tabs.0.faviconUrl"},
      {"group partner lacks favicon", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","group":{"variant":"v","groupId":"g","groupTitle":"t","tabs":[{"id":"1","title":"t","url":"u","faviconUrl":"f","partner":{"title":"t","url":"u"}}]}})",
       "missing group.tabs.0.partner.faviconUrl"},
      {"region favicon null", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","regions":[{"key":"k","x":0,"y":0,"width":1,"height":1,"faviconUrl":null,"url":"u"}]})", "ok"},
      {"region without url", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","regions":[{"key":"k","x":0,"y":0,"width":1,"height":1}]})", "missing regions.0.url"},
      {"idle phase alone", as<NativeTabRecencyPresentation>(), R"({"phase":"idle"})", "missing generation"},
      {"recency item without regions", as<NativeTabRecencyPresentation>(),
       R"({"phase":"p","generation":1,"selection":0,"native":{"items":[{"id":"i","title":"t","labels":[]}],"columns":4,"width":1,"height":1}})",
       "missing native.items.0.regions"},
      {"label without icon", as<NativeTabRecencyPresentation>(),
       R"({"phase":"p","generation":1,"selection":0,"native":{"items":[{"id":"i","title":"t","regions":[],"labels":[{"title":"t"}]}],"columns":4,"width":1,"height":1}})",
       "missing native.items.0.labels.0.icon"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.expected) << c.name << ": " << c.json;
}

TEST(NativePayloadRecords, TheScheduleVariantChoosesItsCaseByTag) {
  using Schedule = NativeTabHoverPresentationRoutinesRunsItemSchedule;
  Case cases[] = {
      {"cron without zone", as<Schedule>(), R"({"kind":"cron","expression":"* * * * *"})", "ok"},
      {"once without at", as<Schedule>(), R"({"kind":"once"})", "missing at"},
      {"once with a numeric at", as<Schedule>(), R"({"kind":"once","at":5})", "unexpected at"},
      {"no kind", as<Schedule>(), R"({"at":"x"})", "missing kind"},
      {"kind null", as<Schedule>(), R"({"kind":null})", "unexpected kind"},
      {"kind in other case", as<Schedule>(), R"({"kind":"Once","at":"x"})", "corrupted kind"},
      {"kind with spaces", as<Schedule>(), R"({"kind":" cron","expression":"e"})", "corrupted kind"},
      {"once carrying expression", as<Schedule>(), R"({"kind":"once","at":"x","expression":"e"})", "ok"},
      {"unknown tag deep inside the presentation", as<NativeTabHoverPresentation>(),
       R"({"phase":"p","routines":{"variant":"v","moreCount":3,"runs":[{"kind":"k","id":"i","name":"n","at":1,"schedule":{"kind":"weekly"}}]}})",
       "corrupted routines.runs.0.schedule.kind"},
      {"run at as string", as<NativeTabHoverPresentationRoutines>(),
       R"({"variant":"v","moreCount":0,"runs":[{"kind":"k","id":"i","name":"n","at":"1","schedule":{"kind":"once","at":"x"}}]})",
       "unexpected runs.0.at"},
      {"meeting time as number", as<NativeTabHoverPresentationCalendar>(),
       R"({"variant":"v","meetings":[{"id":"i","title":"t","time":9,"joinable":true}]})", "unexpected meetings.0.time"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.expected) << c.name;

  auto unknown = decodePayloadText<Schedule>(R"({"kind":"weekly"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().detail, "Unknown NativeTabHoverPresentationRoutinesRunsItemSchedule variant");

  auto cron = decoded<Schedule>(R"({"kind":"cron","expression":"e"})");
  ASSERT_NE(cron.cron(), nullptr);
  EXPECT_EQ(cron.once(), nullptr);
  EXPECT_EQ(cron, decoded<Schedule>(R"({"kind":"cron","expression":"e","timezone":null})"));
  EXPECT_NE(cron, decoded<Schedule>(R"({"kind":"cron","expression":"e","timezone":"UTC"})"));
  EXPECT_EQ(encoded(cron), R"({"expression":"e","kind":"cron"})");

  // Encoding writes the payload alone: a payload whose kind disagrees with
  // its case goes out as built and does not come back as the same value.
  Schedule odd(NativeTabHoverPresentationRoutinesRunsItemScheduleOnce{.kind = "cron", .at = "x"});
  EXPECT_EQ(encoded(odd), R"({"at":"x","kind":"cron"})");
  EXPECT_EQ(outcome<Schedule>(encoded(odd)), "missing expression");

  Schedule once(NativeTabHoverPresentationRoutinesRunsItemScheduleOnce{.kind = "once", .at = "x"});
  Schedule cronSameText(NativeTabHoverPresentationRoutinesRunsItemScheduleCron{
      .kind = "once", .expression = "x", .timezone = std::nullopt});
  EXPECT_NE(once, cronSameText);
}

TEST(NativePayloadRecords, OptionalFieldsAreAbsentNotDefaultedAndStayOutOfTheJson) {
  // An all-optional record from an empty object writes back as {}.
  EXPECT_EQ(encoded(decoded<NativeAuthIdentity>("{}")), "{}");
  EXPECT_EQ(encoded(decoded<NativeCopyToastProgress>("{}")), "{}");
  EXPECT_EQ(encoded(decoded<NativePermissionPromptContextUninstall>("{}")), "{}");
  EXPECT_EQ(decoded<NativeCopyToastProgress>(R"({"percent":null})"), decoded<NativeCopyToastProgress>("{}"));

  // No progress, progress without percent, progress with percent: three values.
  auto none = decoded<NativeCopyToast>(R"({"message":"m","variant":"v"})");
  auto nullProgress = decoded<NativeCopyToast>(R"({"message":"m","variant":"v","progress":null})");
  auto empty = decoded<NativeCopyToast>(R"({"message":"m","variant":"v","progress":{}})");
  auto half = decoded<NativeCopyToast>(R"({"message":"m","variant":"v","progress":{"percent":50}})");
  EXPECT_EQ(none, nullProgress);
  EXPECT_NE(none, empty);
  EXPECT_NE(empty, half);
  EXPECT_FALSE(empty.progress->percent.has_value());

  auto item = decoded<NativeDownloadWidgetItem>(
      R"({"downloadId":"d","filename":"f","totalBytes":10,"savePath":"/p","status":"done","fileAvailable":null})");
  auto itemFalse = decoded<NativeDownloadWidgetItem>(
      R"({"downloadId":"d","filename":"f","totalBytes":10,"savePath":"/p","status":"done","fileAvailable":false})");
  EXPECT_FALSE(item.fileAvailable.has_value());
  EXPECT_NE(item, itemFalse);

  auto context = decoded<NativePermissionPromptContext>(R"({"generation":4})");
  EXPECT_EQ(encoded(context), R"({"generation":4})");
  auto withUninstall = decoded<NativePermissionPromptContext>(R"({"generation":4,"uninstall":{}})");
  auto nullUninstall = decoded<NativePermissionPromptContext>(R"({"generation":4,"uninstall":null})");
  EXPECT_NE(withUninstall, context);
  EXPECT_EQ(nullUninstall, context);
  EXPECT_NE(decoded<NativePermissionPromptContext>(R"({"generation":4,"kinds":[]})"), context);
  EXPECT_NE(decoded<NativePermissionPromptContext>(R"({"generation":5})"), context);

  auto hoverEmpty = decoded<NativeTabHoverPresentation>(R"({"phase":"p","regions":[]})");
  auto hoverNull = decoded<NativeTabHoverPresentation>(R"({"phase":"p","regions":null})");
  auto hoverNone = decoded<NativeTabHoverPresentation>(R"({"phase":"p"})");
  EXPECT_NE(hoverEmpty, hoverNone);
  EXPECT_EQ(hoverNull, hoverNone);
}

TEST(NativePayloadRecords, TheIconMapKeepsNullEntriesAndWritesThemBack) {
  auto icons = decoded<NativeExtensionToolbarIcons>(R"({"icons":{"a":"data:x","b":null}})");
  ASSERT_EQ(icons.icons.size(), 2u);
  EXPECT_EQ(icons.icons.at("a"), "data:x");
  EXPECT_FALSE(icons.icons.at("b").has_value());
  EXPECT_EQ(encoded(icons), R"({"icons":{"a":"data:x","b":null}})");
  EXPECT_NE(icons, decoded<NativeExtensionToolbarIcons>(R"({"icons":{"a":"data:x"}})"));
  EXPECT_TRUE(decoded<NativeExtensionToolbarIcons>(R"({"icons":{}})").icons.empty());
}

TEST(NativePayloadRecords, EncodingRoundTripsAndRefusesNonFiniteNumbers) {
  NativeBookmarkDragData drag{.profileId = "p",
                              .bookmarkId = "b",
                              .sourceFolderId = "f",
                              .sourceIndex = 3,
                              .sourceComponent = "widget",
                              .bookmarkType = "url",
                              .sourceDepth = std::nullopt,
                              .sourceParentFolderId = std::nullopt};
  auto text = encoded(drag);
  EXPECT_EQ(
      text,
      R"({"bookmarkId":"b","bookmarkType":"url","profileId":"p","sourceComponent":"widget","sourceFolderId":"f","sourceIndex":3})");
  EXPECT_EQ(decoded<NativeBookmarkDragData>(text), drag);
  auto fractional = drag;
  fractional.sourceIndex = 3.5;
  EXPECT_NE(fractional, drag);
  EXPECT_EQ(decoded<NativeBookmarkDragData>(encoded(fractional)).sourceIndex, 3.5);

  auto nan = drag;
  nan.sourceDepth = std::nan("");
  auto refused = encodePayload(nan);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().path, std::vector<std::string>{"sourceDepth"});
  EXPECT_NE(nan, nan);  // a NaN field equals nothing, itself included

  const std::string hover =
      R"({"phase":"shown","transitionId":7.5,"tab":{"url":"u","title":"t","latestUserText":"x","latestUserBlocks":[{"kind":"k","text":"t"}],"latestAssistantText":"a","tabId":"1","sessionId":"s","variant":"v","isAppUrl":true,"tabKind":"k","partner":{"title":"p","url":"q"}},"routines":{"variant":"v","moreCount":2,"runs":[{"kind":"k","id":"i","name":"n","at":1700000000000,"schedule":{"kind":"cron","expression":"0 9 * * *","timezone":"UTC"}},{"kind":"k","id":"j","name":"m","at":1,"schedule":{"kind":"once","at":"2026-01-01"}}]},"calendar":{"variant":"c","meetings":[{"id":"m","title":"t","time":"9:00","joinable":false}]},"regions":[{"key":"k","x":0.5,"y":-1,"width":10,"height":20,"screenshotUpdatedAt":3,"url":"u"}]})";
  auto presentation = decoded<NativeTabHoverPresentation>(hover);
  EXPECT_EQ(decoded<NativeTabHoverPresentation>(encoded(presentation)), presentation);
  EXPECT_EQ(nlohmann::json::parse(encoded(presentation)), nlohmann::json::parse(hover));
  ASSERT_NE(presentation.routines->runs[0].schedule.cron(), nullptr);
  EXPECT_EQ(presentation.routines->runs[0].schedule.cron()->timezone, "UTC");
  EXPECT_EQ(presentation.routines->runs[1].schedule.once()->at, "2026-01-01");
}

TEST(NativePayloadRecords, EqualityFollowsTheFieldRules) {
  auto entry = [](std::string title) {
    return NativeRecentHistorySnapshotEntriesItem{.url = "u", .title = std::move(title)};
  };
  // Composed and decomposed forms of the same text are equal.
  EXPECT_EQ(entry("caf\xc3\xa9"), entry("cafe\xcc\x81"));
  EXPECT_NE(entry("cafe"), entry("caf\xc3\xa9"));
  EXPECT_EQ(entry(std::string("a\0\xc3\xa9", 4)), entry(std::string("a\0e\xcc\x81", 5)));
  EXPECT_NE(entry(std::string("a\0b", 3)), entry(std::string("a\0c", 3)));

  NativeZoomSnapshot zero{.factor = 0.0, .canZoomIn = true, .canZoomOut = true};
  NativeZoomSnapshot negativeZero{.factor = -0.0, .canZoomIn = true, .canZoomOut = true};
  EXPECT_EQ(zero, negativeZero);

  auto pinned = [](std::vector<std::string> ids) {
    return NativeExtensionToolbarSnapshot{.pinnedExtensionIds = std::move(ids),
                                          .activeTabId = std::nullopt,
                                          .actions = {},
                                          .activePopupExtensionId = std::nullopt,
                                          .reloadRequired = false,
                                          .activeToolbarExtensionIds = {}};
  };
  EXPECT_NE(pinned({"a", "b"}), pinned({"b", "a"}));
  EXPECT_EQ(pinned({"a", "b"}), pinned({"a", "b"}));

  NativeSitePermissionsValue both{.allowed = true, .denied = true};
  EXPECT_EQ(decoded<NativeSitePermissionsValue>(R"({"allowed":true,"denied":true})"), both);
}

// Every type of the table, from the empty object: an all-optional record
// decodes and writes back {}, any other fails on its first required field,
// and nothing but a missing member is ever reported for it.
TEST(NativePayloadRecords, EveryRecordFromTheEmptyObject) {
  int allOptional = 0;
  auto check = [&]<typename R>(std::type_identity<R>) {
    std::string firstRequired;
    nativeFields(std::type_identity<R>{}, [&](std::string_view name, auto member) {
      using Field = std::remove_cvref_t<decltype(R{}.*member)>;
      constexpr bool optional = requires(Field f) {
        f.has_value();
        f.reset();
      };
      if (!optional && firstRequired.empty()) firstRequired = name;
    });
    auto r = decodePayloadText<R>("{}");
    if (firstRequired.empty()) {
      ++allOptional;
      ASSERT_TRUE(r.ok()) << R::payloadName;
      EXPECT_EQ(encoded(*r), "{}") << R::payloadName;
      EXPECT_EQ(*r, decoded<R>(R"({"unknown":[1,{}]})")) << R::payloadName;
    } else {
      EXPECT_EQ(outcome<R>("{}"), "missing " + firstRequired) << R::payloadName;
    }
  };
#define NATIVE_RECORD(R) check(std::type_identity<R>{});
#define NATIVE_FIELD(...)
#define NATIVE_END(R)
#define NATIVE_VARIANT(...)
#include "TamselUI/bridge/NativePayloadRecords.def"
#undef NATIVE_RECORD
#undef NATIVE_FIELD
#undef NATIVE_END
#undef NATIVE_VARIANT
  EXPECT_EQ(allOptional, 3);  // the identity, the toast progress, the uninstall case
}

}  // namespace
}  // namespace tamsel_ui
