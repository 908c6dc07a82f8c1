#include "TamselUI/surfaces/domain-specific-options/NativeRoute_ui_domain_specific_options.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "TamselUI/kit/controls/NativeHostPairs_test_support.hpp"
#include "TamselUI/kit/controls/NativeSwitch.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/view_animation.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

std::string context(int generation, bool secure, const std::string& url = "https://www.example.com/a",
                    const std::string& extra = "") {
  return R"({"context":{"generation":)" + std::to_string(generation) + R"(,"pageId":"page1","url":")" + url +
         R"(","domain":"example.com","origin":"https://www.example.com","secure":)" + (secure ? "true" : "false") +
         extra + "}}";
}

constexpr const char* kNoDevices = R"({"permissions":{"serial":[],"bluetooth":[],"hid":[],"usb":[],)"
                                   R"("blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}}})";
constexpr const char* kCertificate =
    R"({"certificate":{"subject":"CN=www.example.com","issuer":"CN=Example CA","validFrom":"2026-01-01",)"
    R"("validTo":"2027-01-01","protocol":"TLS 1.3","fingerprint":"AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45"}})";
const NativeValue kDismiss =
    json(R"({"domain":"ui","action":"nativeComponentInteraction","payload":{"kind":"dismiss"}})");
constexpr const char* kActiveAds = R"({"state":{"kind":"active"},"exceptedSites":[]})";

struct SiteOptions : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_domain_specific_options> popover;

  void SetUp() override {
    SurfaceTest::SetUp();
    popover = open<NativeRoute_ui_domain_specific_options>("/ui/domain-specific-options", {235, 600});
    ASSERT_TRUE(popover);
  }

  // A secure page with ad blocking on, the decision {"camera": allowed}
  // loaded, no devices and its certificate.
  void presentSecurePage(const std::string& permissions = R"({"camera":{"allowed":true,"denied":false}})") {
    stateAnswers[{"profile.adBlock", "w1"}] = kActiveAds;
    stateAnswers[{"ui.siteControls", "w1:l1"}] =
        context(1, true, "https://www.example.com/a", R"(,"adBlockSite":"example.com")");
    queryAnswers[{"profile", "getDomainPermissions"}] = R"({"permissions":)" + permissions + "}";
    queryAnswers[{"profile", "getOriginDevicePermissions"}] = kNoDevices;
    queryAnswers[{"tabs", "getCertificateInfo"}] = kCertificate;
    present();
  }

  ui::Rect frameOf(const std::shared_ptr<ui::View>& view) {
    return view->convertRectTo(view->bounds(), popover->content().get());
  }
  std::vector<NativeValue> sizes() {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == "setComponentSize") out.push_back(c["payload"]);
    return out;
  }
  NativeValue lastSize() {
    auto all = sizes();
    return all.empty() ? NativeValue() : all.back();
  }
  NativeValue size(double w, double h) { return NativeValue(NativeObject{{"width", w}, {"height", h}}); }
  // Runs what is ready without answering anything.
  void settle() {
    queue.runUntilIdle();
    window->layoutIfNeeded();
  }
  void click(const std::string& key) {
    auto row = popover->control(key);
    ASSERT_TRUE(row) << key;
    row->performClick();
    settle();
  }
  NativeValue command(const std::string& action) {
    for (auto& c : commands())
      if (c["action"].string() == action) return c;
    return NativeValue();
  }
};

TEST_F(SiteOptions, PresentingSubscribesInOrderReportsTheLabelAndThenReady) {
  controller->setPresented(true);
  auto label = popover->label("unavailable");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->stringValue(), "Site settings are not available for this page.");
  double height = label->frame().size.height;
  std::vector<NativeValue> expected{
      json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})"),
      json(R"({"kind":"state","action":"subscribe","topic":"profile.adBlock","key":"w1"})"),
      json(R"({"kind":"observe","action":"subscribe","signal":"profile.domainPermissionsUpdated"})"),
      json(R"({"kind":"observe","action":"subscribe","signal":"profile.originDevicePermissionsUpdated"})"),
      json(R"({"kind":"state","action":"subscribe","topic":"ui.siteControls","key":"w1:l1"})"),
      json(
          R"({"kind":"command","command":{"domain":"ui","action":"setComponentSize","payload":{"width":235,"height":)" +
          std::to_string(static_cast<int>(std::ceil(height + 40))) + "}}}")};
  EXPECT_EQ(host.sent, expected);
  EXPECT_EQ(host.countOf("ready"), 0);
  stateAnswers[{"ui.theme", "w1"}] = R"({"resolvedTheme":"light"})";
  stateAnswers[{"profile.adBlock", "w1"}] = kActiveAds;
  stateAnswers[{"ui.siteControls", "w1:l1"}] = R"({"context":null})";
  serve();
  EXPECT_EQ(host.countOf("ready"), 1);
  EXPECT_EQ(popover->label("unavailable")->frame().origin.y, 8);
}

TEST_F(SiteOptions, ASecureContextLoadsOnALaterTurnWithTheHostName) {
  struct Case {
    const char* url;
    const char* hostname;
  } cases[] = {{"https://www.example.com/a", "www.example.com"},
               {"https://[::1]:8443/x", "[::1]"},
               {"about:blank", "example.com"},
               {"not a url", "example.com"}};
  controller->setPresented(true);
  int generation = 0;
  for (const auto& c : cases) {
    takeCommands();
    host.state("ui.siteControls", "w1:l1", context(++generation, true, c.url));
    EXPECT_TRUE(host.queries().empty()) << c.url;  // not inside the delivery
    queue.runUntilIdle();
    EXPECT_EQ(
        host.queries(),
        (std::vector<NativeValue>{
            json(
                R"({"domain":"profile","action":"getDomainPermissions","payload":{"domain":"example.com","origin":"https://www.example.com"}})"),
            json(
                R"({"domain":"profile","action":"getOriginDevicePermissions","payload":{"origin":"https://www.example.com"}})"),
            json(std::string(R"({"domain":"tabs","action":"getCertificateInfo","payload":{"hostname":")") + c.hostname +
                 "\"}}")}))
        << c.url;
  }
}

TEST_F(SiteOptions, TheSameGenerationOnlyReplacesTheContextAndANewOneReloadsWithoutEmptying) {
  presentSecurePage();
  ASSERT_TRUE(popover->control("permission:camera"));
  takeCommands();
  images["https://www.example.com/other.ico"] = testing::pngOf(32, 32);
  state("ui.siteControls", "w1:l1",
        context(1, true, "https://www.example.com/b", R"(,"faviconUrl":"https://www.example.com/other.ico")"));
  EXPECT_TRUE(host.queries().empty());
  EXPECT_EQ(host.fetched(), std::vector<std::string>{"https://www.example.com/other.ico"});
  EXPECT_EQ(popover->state().context.get()->url, "https://www.example.com/b");
  EXPECT_TRUE(popover->control("permission:camera"));
  // The favicon replaces the globe, keyed by page and URL.
  EXPECT_EQ(popover->control("domain")->rowImage()->size(), (ui::Size{32, 32}));

  takeCommands();
  host.state("ui.siteControls", "w1:l1", context(2, true, "https://www.example.com/b"));
  queue.runUntilIdle();
  EXPECT_EQ(host.requests("query"),
            (std::vector<std::string>{"profile.getDomainPermissions", "profile.getOriginDevicePermissions",
                                      "tabs.getCertificateInfo"}));
  EXPECT_TRUE(popover->state().permissions.get());
  EXPECT_TRUE(popover->state().certificate.get());
  EXPECT_FALSE(popover->state().certificateLoading.get());
  EXPECT_TRUE(popover->control("permission:camera"));
}

TEST_F(SiteOptions, OfTwoSignalledLoadsOnlyTheSecondIsApplied) {
  presentSecurePage();
  takeCommands();
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"other.com"})");
  queue.runUntilIdle();
  EXPECT_TRUE(host.queries().empty());
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  queue.runUntilIdle();
  auto first = host.queryId("profile", "getDomainPermissions");
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  queue.runUntilIdle();
  auto second = host.queryId("profile", "getDomainPermissions");
  ASSERT_NE(first, second);
  host.answer(second, R"({"permissions":{"geolocation":{"allowed":true,"denied":false}}})");
  host.answer(first, R"({"permissions":{"notifications":{"allowed":true,"denied":false}}})");
  settle();
  EXPECT_TRUE(popover->control("permission:geolocation"));
  EXPECT_FALSE(popover->control("permission:notifications"));
  EXPECT_FALSE(popover->control("permission:camera"));
}

TEST_F(SiteOptions, AFailedLoadShowsItsMessageOnlyWhenNothingWasLoaded) {
  controller->setPresented(true);
  host.state("ui.siteControls", "w1:l1", context(1, false));
  queue.runUntilIdle();
  host.answerWithError(host.queryId("profile", "getDomainPermissions"), "boom");
  queue.runUntilIdle();
  ASSERT_TRUE(popover->label("error"));
  EXPECT_EQ(popover->label("error")->stringValue(), "Site permissions could not be loaded.");
  EXPECT_EQ(frameOf(popover->label("error")).origin.y, 131);  // below the site data pane

  // Once permissions are shown, a failure changes nothing.
  popover->state().error = std::nullopt;
  host.answer(host.queryId("profile", "getOriginDevicePermissions"), kNoDevices);
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  queue.runUntilIdle();
  host.answer(host.queryId("profile", "getDomainPermissions"), R"({"permissions":{}})");
  queue.runUntilIdle();
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  queue.runUntilIdle();
  host.answerWithError(host.queryId("profile", "getDomainPermissions"), "boom");
  queue.runUntilIdle();
  EXPECT_FALSE(popover->label("error"));
  EXPECT_TRUE(popover->control("unset-permissions"));
}

TEST_F(SiteOptions, AnInsecurePageWithNothingLoadedReports161) {
  controller->setPresented(true);
  host.state("profile.adBlock", "w1", R"({"state":{"kind":"none"}})");
  host.state("ui.siteControls", "w1:l1", context(1, false));
  settle();  // the loads stay unanswered
  EXPECT_EQ(lastSize(), size(235, 161));
  EXPECT_EQ(popover->contentHeight(), 139);
  EXPECT_EQ(popover->control("connection")->label(), "Connection is not secure");
  EXPECT_FALSE(popover->control("ads"));
  EXPECT_FALSE(popover->control("tls-info"));
  EXPECT_FALSE(popover->section("tls-info"));
  EXPECT_EQ(popover->panel()->frame(), (ui::Rect{{10, 8}, {215, 141}}));
}

// The site row shows the end of a host name too long for it: of two names
// that differ only in their registrable domain, each shows its own (a cut at
// the tail once drew the two alike), and so do two registrable domains too
// long for the row, drawn smaller (a cut at the head once drew them alike).
TEST_F(SiteOptions, ALongHostNameKeepsItsRegistrableDomainInView) {
  const std::string start = "login.bank.example.com." + std::string(170, 'x') + ".";
  queryAnswers[{"profile", "getDomainPermissions"}] = R"({"permissions":{}})";
  queryAnswers[{"profile", "getOriginDevicePermissions"}] = kNoDevices;
  controller->setPresented(true);
  host.state("profile.adBlock", "w1", R"({"state":{"kind":"none"}})");
  std::vector<std::shared_ptr<ui::Bitmap>> renders;
  int generation = 0;
  for (const std::string& host_name :
       {start + "attacker-site.example", start + "bank-example.test",
        std::string("secure-login-verification-center-bank.com"), std::string("evil-verification-center-bank.com")}) {
    SCOPED_TRACE(host_name);
    host.state("ui.siteControls", "w1:l1",
               R"({"context":{"generation":)" + std::to_string(++generation) + R"(,"pageId":"page1","url":"http://)" +
                   host_name + R"(/","domain":")" + host_name + R"(","origin":"http://)" + host_name +
                   R"(","secure":false}})");
    serve();
    auto row = popover->control("domain");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label(), host_name);
    EXPECT_TRUE(row->keepsLabelEnd());
    EXPECT_FALSE(popover->control("connection")->keepsLabelEnd());
    renders.push_back(render(false));
  }
  for (std::size_t pair : {0, 2}) {
    int differing = 0;
    const auto& one = *renders[pair];
    const auto& other = *renders[pair + 1];
    for (int y = 0; y < one.height(); ++y)
      for (int x = 0; x < one.width(); ++x) differing += one.pixel(x, y) != other.pixel(x, y);
    EXPECT_GT(differing, 50) << pair;
  }
  expectGoldens("site-options-long-host");
}

// Every pair of host names draws apart in the site row, each registrable
// domain whole and at the legible size or larger: past it the row grows by
// the lines the domain takes (a label of 63 characters once drew as a
// dotted grey rule).
TEST_F(SiteOptions, EveryHostPairDrawsApartWithItsDomainWhole) {
  queryAnswers[{"profile", "getDomainPermissions"}] = R"({"permissions":{}})";
  queryAnswers[{"profile", "getOriginDevicePermissions"}] = kNoDevices;
  controller->setPresented(true);
  host.state("profile.adBlock", "w1", R"({"state":{"kind":"none"}})");
  int generation = 0;
  auto showHost = [&](const std::string& hostName) {
    host.state("ui.siteControls", "w1:l1",
               R"({"context":{"generation":)" + std::to_string(++generation) + R"(,"pageId":"page1","url":"http://)" +
                   hostName + R"(/","domain":")" + hostName + R"(","origin":"http://)" + hostName +
                   R"(","secure":false}})");
    serve();
  };
  for (const auto& pair : testing::everyNativeHostPair()) {
    SCOPED_TRACE(pair.other);
    std::vector<std::shared_ptr<ui::Bitmap>> renders;
    for (const std::string& hostName : {pair.one, pair.other}) {
      showHost(hostName);
      auto row = popover->control("domain");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->label(), hostName);
      const ui::Rect box = row->textBoxes().label;
      const NativeHostLine shown = nativeHostLine(hostName, box.width(), ui::Font::systemFont(12));
      EXPECT_GE(shown.font.size, kNativeLegibleHostSize);
      // The row holds every line of it.
      EXPECT_GE(box.height() + 0.5, nativeHostHeight(shown));
      EXPECT_GE(box.minY(), 0);
      EXPECT_LE(box.maxY(), row->bounds().height());
      renders.push_back(render(false));
    }
    int differing = 0;
    for (int y = 0; y < renders[0]->height(); ++y)
      for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
    EXPECT_GT(differing, 20);
  }
  showHost("b" + std::string(58, 'v') + "-abc.com");
  EXPECT_GT(popover->control("domain")->frame().height(), 26);
  expectGoldens("site-options-host-past-the-floor");
}

TEST_F(SiteOptions, TheSecureExamplePlacesEveryRowAndReports314) {
  presentSecurePage();
  struct Place {
    std::shared_ptr<ui::View> view;
    double y;
  } places[] = {{popover->control("connection"), 8},
                {popover->rule("header"), 43},
                {popover->control("domain"), 52},
                {popover->control("ads"), 80},
                {popover->control("permission:camera"), 114},
                {popover->control("unset-permissions"), 148},
                {popover->section("unset-permissions"), 182},
                {popover->rule("permissions"), 190},
                {popover->control("clear-data"), 199},
                {popover->rule("certificate"), 241},
                {popover->control("tls-info"), 250}};
  for (const auto& [view, y] : places) {
    ASSERT_TRUE(view) << y;
    EXPECT_EQ(frameOf(view).origin.y, y) << view->className();
  }
  EXPECT_EQ(popover->section("unset-permissions")->frame().size.height, 0);
  EXPECT_EQ(lastSize(), size(235, 314));
  EXPECT_EQ(popover->control("ads")->accessibilityValue(), ui::AccessibilityValue(true));
  EXPECT_EQ(popover->control("permission:camera")->accessory(),
            NativeMenuRow::Accessory::toggle(true, NativeSwitch::Style::settings));
  EXPECT_EQ(popover->control("connection")->foregroundColor().cgColor(), ui::Color::systemGreen().cgColor());
  EXPECT_FALSE(popover->control("connection")->isEnabled());
  expectGoldens("site-options-secure");
}

TEST_F(SiteOptions, TheCertificatePaneListsTheFieldsAndGrantsHaveTheirRows) {
  presentSecurePage(R"({"microphone":{"allowed":false,"denied":true}})");
  takeCommands();
  host.signal("profile.originDevicePermissionsUpdated", R"({"origin":"https://www.example.com"})");
  queue.runUntilIdle();
  host.answer(
      host.queryId("profile", "getOriginDevicePermissions"),
      R"({"permissions":{"serial":[{"deviceKey":"s1","grantedAt":1,"lastUsedAt":1}],"bluetooth":[],"hid":[],)"
      R"("usb":[{"deviceKey":"k1","productName":"Key","vendorId":1,"productId":2,"grantedAt":1,"lastUsedAt":1},)"
      R"({"deviceKey":"k2","manufacturerName":"Acme","vendorId":1,"productId":3,"grantedAt":1,"lastUsedAt":1}],)"
      R"("blocked":{"serial":false,"bluetooth":false,"hid":true,"usb":false}}})");
  settle();
  click("tls-info");
  advance(0.2);
  EXPECT_EQ(popover->label("cert-value:issuer")->stringValue(), "CN=Example CA");
  EXPECT_TRUE(popover->label("cert-value:issuer")->isSelectable());
  EXPECT_FALSE(popover->label("cert-label:issuer")->isSelectable());
  EXPECT_EQ(popover->label("cert-label:from")->stringValue(), "Valid from");
  EXPECT_EQ(popover->label("cert-label:subject")->superview(), popover->section("tls-info"));
  EXPECT_EQ(popover->label("cert-label:subject")->frame().origin, (ui::Point{30, 0}));
  EXPECT_TRUE(popover->control("tls-info")->isAccessibilityExpanded());
  // Devices: serial by its fallback name, hid blocked without grants (switch off), two usb grants in order.
  EXPECT_EQ(popover->control("grant:serial:s1")->label(), "Serial port");
  EXPECT_EQ(popover->control("device:hid")->accessory().value, false);
  EXPECT_EQ(popover->control("grant:usb:k2")->toolTip(), "Acme");
  EXPECT_EQ(popover->control("grant:usb:k2")->accessibilityLabel(), "Revoke Acme");
  EXPECT_LT(frameOf(popover->control("grant:usb:k1")).origin.y, frameOf(popover->control("grant:usb:k2")).origin.y);
  EXPECT_FALSE(popover->control("device:bluetooth"));
  expectGoldens("site-options-certificate");

  // Escape inside a selected certificate value closes the popover.
  ASSERT_TRUE(window->makeFirstResponder(popover->label("cert-value:subject")));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_EQ(commands(), std::vector<NativeValue>{kDismiss});
}

TEST_F(SiteOptions, AChangeAfterDismissBuildsNothingAndTheNextPresentBuildsAtOnce) {
  presentSecurePage();
  controller->setPresented(false);
  int before = popover->passes();
  popover->state().error = "Late";
  queue.runUntilIdle();
  EXPECT_EQ(popover->passes(), before);
  EXPECT_FALSE(popover->label("error"));
  controller->setPresented(true);
  EXPECT_EQ(popover->passes(), before + 1);
  EXPECT_TRUE(popover->label("error"));
}

TEST_F(SiteOptions, ABurstOfChangesGivesOnePassAndOneSizeMessage) {
  presentSecurePage();
  takeCommands();
  int before = popover->passes();
  auto& state = popover->state();
  state.error = "One";
  state.error = "Two";
  state.reloadOffered = true;
  state.dropdown = "clear-data";
  queue.runUntilIdle();
  EXPECT_EQ(popover->passes(), before + 1);
  EXPECT_LE(sizes().size(), 1u);
  EXPECT_EQ(popover->label("error")->stringValue(), "Two");
}

TEST_F(SiteOptions, OpeningAPaneSlidesAndClosingReportsWhenTheSlideEnds) {
  presentSecurePage();
  takeCommands();
  click("clear-data");
  auto pane = popover->section("clear-data");
  ASSERT_TRUE(pane->frameAnimation());
  EXPECT_EQ(pane->frameAnimation()->from, (ui::Rect{{0, 233}, {213, 0}}));
  EXPECT_EQ(pane->frameAnimation()->to, (ui::Rect{{0, 233}, {213, 68}}));
  EXPECT_EQ(pane->frameAnimation()->duration, 0.2);
  EXPECT_EQ(pane->frameAnimation()->curve, ui::TimingFunction(0, 0, 0.2, 1));
  auto tls = popover->control("tls-info");
  EXPECT_EQ(tls->frameAnimation()->from.origin.y, 250);
  EXPECT_EQ(tls->frameAnimation()->to.origin.y, 318);
  EXPECT_TRUE(dump().dump().find("frameAnimation") != std::string::npos);
  EXPECT_EQ(lastSize(), size(235, 382));  // a pane that opens reports at once
  // The panel's height follows over what is left of the slide.
  ASSERT_TRUE(popover->panel()->frameAnimation());
  EXPECT_EQ(popover->panel()->frameAnimation()->from, (ui::Rect{{10, 8}, {215, 294}}));
  EXPECT_EQ(popover->panel()->frameAnimation()->to, (ui::Rect{{10, 8}, {215, 362}}));
  advance(0.2);

  takeCommands();
  click("clear-data");  // closing
  EXPECT_TRUE(sizes().empty());
  EXPECT_EQ(popover->control("clear-cookies")->superview(), pane);  // still inside, clipped
  advance(0.15);
  EXPECT_TRUE(sizes().empty());
  advance(0.1);
  EXPECT_EQ(sizes(), std::vector<NativeValue>{size(235, 314)});
  EXPECT_FALSE(popover->control("clear-cookies"));
  EXPECT_FALSE(popover->spinner("clear-cookies"));
}

TEST_F(SiteOptions, WithReducedMotionOrOutsideAWindowPanesChangeAtOnce) {
  presentSecurePage();
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "no window");
    ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(reduced);
    if (!reduced) window->setContentView(nullptr);
    takeCommands();
    click("tls-info");
    EXPECT_FALSE(popover->section("tls-info")->frameAnimation());
    EXPECT_EQ(sizes().size(), 1u);
    takeCommands();
    click("tls-info");
    EXPECT_EQ(sizes().size(), 1u);
    EXPECT_FALSE(popover->label("cert-label:subject"));
  }
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
}

TEST_F(SiteOptions, TogglingAPermissionWinsOverALoadStartedBefore) {
  presentSecurePage(R"({"camera":{"allowed":false,"denied":true}})");
  EXPECT_EQ(popover->control("permission:camera")->accessory().value, false);
  EXPECT_EQ(popover->state().unsetKinds(), std::vector<std::string>{"microphone"});
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  queue.runUntilIdle();
  auto stale = host.queryId("profile", "getDomainPermissions");
  takeCommands();
  click("permission:camera");
  EXPECT_EQ(command("setDomainPermission"),
            json(R"({"domain":"profile","action":"setDomainPermission","payload":{"domain":"example.com",)"
                 R"("origin":"https://www.example.com","permissionType":"camera","allowed":true}})"));
  EXPECT_EQ(popover->control("permission:camera")->accessory().value, true);
  host.answer(stale, R"({"permissions":{"camera":{"allowed":false,"denied":true}}})");
  settle();
  EXPECT_EQ(popover->control("permission:camera")->accessory().value, true);
}

TEST_F(SiteOptions, ClearingSiteDataShowsItsSpinnerThenReloadsOrShowsTheFailure) {
  presentSecurePage();
  click("clear-data");
  advance(0.2);
  struct Case {
    const char* answer;
    const char* error;  // null: the page reloads
  } cases[] = {{R"({"cleared":true})", nullptr},
               {R"({"cleared":false})", "Site data could not be cleared. Try again."},
               {R"({"ok":true})", "Site data could not be cleared. Try again."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    takeCommands();
    click("clear-cookies");
    auto cookies = popover->control("clear-cookies");
    EXPECT_EQ(cookies->label(), "Clearing site data...");
    EXPECT_FALSE(cookies->isEnabled());
    EXPECT_FALSE(popover->control("clear-cache")->isEnabled());
    EXPECT_EQ(popover->control("clear-cache")->label(), "Clear cache");
    EXPECT_FALSE(popover->spinner("clear-cookies")->isHidden());
    EXPECT_TRUE(popover->spinner("clear-cache")->isHidden());
    EXPECT_EQ(popover->spinner("clear-cookies")->frame(), (ui::Rect{{179, 9}, {14, 14}}));
    host.answer(host.queryId("profile", "clearDomainCookies"), c.answer);
    settle();
    EXPECT_TRUE(cookies->isEnabled());
    EXPECT_TRUE(popover->spinner("clear-cookies")->isHidden());
    auto reload = command("reloadActivePage");
    if (c.error) {
      EXPECT_TRUE(reload.isNull());
      EXPECT_EQ(popover->label("error")->stringValue(), c.error);
    } else {
      EXPECT_EQ(reload["domain"].string(), "layout");
      EXPECT_EQ(reload["payload"]["attemptId"].string().value_or("").size(), 36u);
      EXPECT_EQ(reload["payload"]["requestedPageId"].string(), "page1");
      EXPECT_EQ(reload["payload"]["ignoreCache"].boolean(), true);
      EXPECT_EQ(reload["payload"]["openInNewTab"].boolean(), false);
      EXPECT_FALSE(popover->label("error"));
    }
  }
}

TEST_F(SiteOptions, TogglingAdsTwiceRestoresTheExceptedSitesSorted) {
  stateAnswers[{"profile.adBlock", "w1"}] = R"({"state":{"kind":"active"},"exceptedSites":["b.com",3,"a.com"],"x":1})";
  stateAnswers[{"ui.siteControls", "w1:l1"}] =
      context(1, false, "https://www.example.com/a", R"(,"adBlockSite":"example.com")");
  present();
  click("ads");
  EXPECT_EQ(popover->state().adBlock.get(),
            json(R"({"state":{"kind":"active"},"exceptedSites":["a.com","b.com","example.com"],"x":1})"));
  EXPECT_EQ(command("setAdBlockSite")["payload"], json(R"({"url":"https://www.example.com/a","blocked":false})"));
  EXPECT_EQ(popover->control("ads")->accessory().value, false);
  ASSERT_TRUE(popover->control("reload"));
  takeCommands();
  click("ads");
  EXPECT_EQ(popover->state().adBlock.get(),
            json(R"({"state":{"kind":"active"},"exceptedSites":["a.com","b.com"],"x":1})"));
  EXPECT_EQ(command("setAdBlockSite")["payload"], json(R"({"url":"https://www.example.com/a","blocked":true})"));
  click("reload");
  EXPECT_FALSE(popover->control("reload"));
  EXPECT_FALSE(command("reloadActivePage").isNull());
}

TEST_F(SiteOptions, AdBlockingRowsByKind) {
  struct Case {
    const char* adBlock;
    const char* title;  // null: no row
  } cases[] = {{R"({"state":{"kind":"disabled"}})", "Ad blocking is off"},
               {R"({"state":{"kind":"unavailable"}})", "Ad blocking isn't available"},
               {R"({"state":{"kind":"stale"}})", "Block ads on this site"},
               {R"({"state":{"kind":"paused"}})", nullptr},
               {"null", nullptr}};
  stateAnswers[{"ui.siteControls", "w1:l1"}] =
      context(1, false, "https://www.example.com/a", R"(,"adBlockSite":"example.com")");
  present();
  for (const auto& c : cases) {
    state("profile.adBlock", "w1", c.adBlock);
    auto row = popover->control("ads");
    EXPECT_EQ(row ? row->label() : "", c.title ? c.title : "") << c.adBlock;
  }
  state("profile.adBlock", "w1", R"({"state":{"kind":"disabled"}})");
  EXPECT_EQ(popover->control("ads")->trailing(), "Settings");
  takeCommands();
  click("ads");
  EXPECT_EQ(
      commands(),
      (std::vector<NativeValue>{
          json(
              R"({"domain":"tabs","action":"openUrl","payload":{"url":"tamsel://settings/privacy","source":"menu","disposition":"foreground-new","userInitiated":true}})"),
          kDismiss}));
}

TEST_F(SiteOptions, RevokingAGrantRemovesItsRowAndEscapeDismisses) {
  stateAnswers[{"ui.siteControls", "w1:l1"}] = context(1, false);
  queryAnswers[{"profile", "getDomainPermissions"}] = R"({"permissions":{}})";
  queryAnswers[{"profile", "getOriginDevicePermissions"}] =
      R"({"permissions":{"serial":[],"bluetooth":[{"deviceId":"b1","deviceName":"Pen","grantedAt":1,"lastUsedAt":1}],"hid":[],"usb":[],)"
      R"("blocked":{"serial":false,"bluetooth":false,"hid":false,"usb":false}}})";
  present();
  ASSERT_TRUE(popover->control("grant:bluetooth:b1"));
  takeCommands();
  click("grant:bluetooth:b1");
  EXPECT_EQ(command("revokeOriginDevicePermission")["payload"],
            json(R"({"origin":"https://www.example.com","kind":"bluetooth","deviceKey":"b1"})"));
  EXPECT_FALSE(popover->control("grant:bluetooth:b1"));
  EXPECT_FALSE(popover->control("device:bluetooth"));

  takeCommands();
  window->makeFirstResponder(popover);
  takeCommands();
  key(ui::keys::escape);
  EXPECT_EQ(commands(), std::vector<NativeValue>{kDismiss});
}

TEST_F(SiteOptions, AnotherPageEmptiesWhatWasLoadedAndADisconnectDropsLateAnswers) {
  presentSecurePage();
  auto& state = popover->state();
  state.toggleDevice("hid");
  state.dropdown = "clear-data";
  state.clear("cache");
  state.toggleAds();
  takeCommands();
  host.state("ui.siteControls", "w1:l1",
             R"({"context":{"generation":2,"pageId":"page2","url":"https://b.example/",)"
             R"("domain":"b.example","origin":"https://b.example","secure":true}})");
  EXPECT_FALSE(state.permissions.get());
  EXPECT_FALSE(state.devices.get());
  EXPECT_FALSE(state.certificate.get());
  EXPECT_TRUE(state.certificateLoading.get());
  EXPECT_FALSE(state.deviceBlocked("hid"));
  EXPECT_FALSE(state.dropdown.get());
  EXPECT_FALSE(state.clearing.get());
  EXPECT_FALSE(state.reloadOffered.get());
  settle();
  click("tls-info");
  EXPECT_EQ(popover->label("cert-empty")->stringValue(), "Loading...");

  // No context: the page resets and nothing starts.
  takeCommands();
  host.state("ui.siteControls", "w1:l1", R"({"context":{"generation":3}})");
  settle();
  EXPECT_FALSE(state.context.get());
  EXPECT_TRUE(host.queries().empty());
  EXPECT_TRUE(popover->label("unavailable"));
  EXPECT_FALSE(popover->control("connection"));

  // Answers that arrive after a disconnect change nothing.
  host.state("ui.siteControls", "w1:l1", context(4, true));
  queue.runUntilIdle();
  state.clear("cache");
  queue.runUntilIdle();
  auto permissions = host.queryId("profile", "getDomainPermissions");
  auto clearing = host.queryId("profile", "clearDomainCache");
  controller->setPresented(false);
  EXPECT_FALSE(state.clearing.get());
  host.answer(permissions, R"({"permissions":{"camera":{"allowed":true,"denied":false}}})");
  host.answer(clearing, R"({"cleared":false})");
  queue.runUntilIdle();
  EXPECT_FALSE(state.permissions.get());
  EXPECT_FALSE(state.error.get());
}

TEST_F(SiteOptions, DerivedValuesAndActionsWithoutWhatTheyNeed) {
  controller->setPresented(true);
  auto& state = popover->state();
  // No context: actions send nothing; no permissions loaded: nothing offered.
  state.togglePermission("camera");
  state.toggleDevice("usb");
  state.revokeDevice("usb", "k1");
  state.toggleAds();
  state.reload();
  state.clear("cookies");
  EXPECT_TRUE(commands().size() == 1 && commands()[0]["action"].string() == "setComponentSize");
  EXPECT_EQ(state.adBlockKind(), "none");
  host.state("ui.siteControls", "w1:l1", context(1, false));
  EXPECT_TRUE(state.unsetKinds().empty());
  state.togglePermission("microphone");
  EXPECT_TRUE(host.commands().size() == 1);  // still nothing loaded
  queue.runUntilIdle();
  host.answer(host.queryId("profile", "getDomainPermissions"), R"({"permissions":{}})");
  host.answer(host.queryId("profile", "getOriginDevicePermissions"),
              R"({"permissions":{"serial":[],"bluetooth":[],"hid":[],)"
              R"("usb":[{"deviceKey":"k1","vendorId":1,"productId":2,"grantedAt":1,"lastUsedAt":1}],)"
              R"("blocked":{"serial":true,"bluetooth":false,"hid":false,"usb":false}}})");
  settle();
  EXPECT_EQ(state.unsetKinds(), (std::vector<std::string>{"microphone", "camera"}));
  state.togglePermission("microphone");
  EXPECT_EQ(state.permissionKinds(), std::vector<std::string>{"microphone"});
  EXPECT_EQ(state.unsetKinds(), std::vector<std::string>{"camera"});
  EXPECT_EQ(state.grants("usb"), (std::vector<DomainSpecificOptionsState::Grant>{{"k1", "USB device"}}));
  EXPECT_TRUE(state.deviceBlocked("serial"));
  EXPECT_FALSE(state.deviceBlocked("nfc"));
  EXPECT_TRUE(state.grants("nfc").empty());
  settle();
  EXPECT_TRUE(popover->control("device:serial"));  // blocked without grants
  EXPECT_EQ(popover->control("device:usb")->accessory().value, true);

  // Clearing the cache that fails; a second request while one runs is ignored.
  takeCommands();
  state.clear("cache");
  state.clear("cookies");
  queue.runUntilIdle();
  EXPECT_EQ(host.requests("query"), std::vector<std::string>{"profile.clearDomainCache"});
  host.answerWithError(host.queryId("profile", "clearDomainCache"), "boom");
  settle();
  EXPECT_EQ(popover->label("error")->stringValue(), "The cache could not be cleared. Try again.");
}

TEST_F(SiteOptions, TheReloadStateRestoresTheSamePageAndPaneInAFreshSurface) {
  presentSecurePage();
  click("tls-info");
  advance(0.2);
  popover->state().revokeDevice("usb", "k9");
  auto exported = popover->reloadState();
  EXPECT_EQ(exported["dropdown"], json(R"("tls-info")"));
  EXPECT_EQ(exported["scroll"], NativeValue(0));
  auto members = exported["state"].object();
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 10u);
  EXPECT_EQ(exported["state"]["revoked"], json(R"(["usb:k9"])"));
  EXPECT_EQ(exported["state"]["permissions"], json(R"({"camera":{"allowed":true,"denied":false}})"));
  auto document = controller->exportReloadState();
  ASSERT_TRUE(document.ok());

  // A fresh surface; the host answers nothing this time.
  controller->close();
  queryAnswers.clear();
  stateAnswers.clear();
  popover = open<NativeRoute_ui_domain_specific_options>("/ui/domain-specific-options", {235, 600});
  ASSERT_TRUE(controller->restoreReloadState(*document).ok());
  controller->setPresented(true);
  queue.runUntilIdle();
  EXPECT_EQ(popover->state().context.get()->pageId, "page1");
  EXPECT_TRUE(popover->control("permission:camera"));
  EXPECT_TRUE(popover->control("tls-info")->isAccessibilityExpanded());
  EXPECT_EQ(popover->label("cert-value:protocol")->stringValue(), "TLS 1.3");
  EXPECT_EQ(popover->state().reloadState()["revoked"], json(R"(["usb:k9"])"));
}

TEST_F(SiteOptions, ARestoreForAnotherPageChangesNothingAndBadScrollsGiveZero) {
  presentSecurePage();
  auto before = popover->state().reloadState();
  auto other = before.object().value();
  other["pageId"] = "page2";
  other["reloadOffered"] = true;
  other["permissions"] = json(R"({"geolocation":{"allowed":true,"denied":false}})");
  popover->restoreReloadState(NativeValue(NativeObject{{"state", NativeValue(other)}}));
  EXPECT_EQ(popover->state().reloadState(), before);

  // Less room than the content needs: the content scrolls.
  controller->view()->setFrameSize({235, 200});
  struct Case {
    const char* scroll;  // the member, or nothing
    double y;
  } cases[] = {{"-5", 0}, {R"("40")", 0}, {"", 0}, {"40", 40}};
  for (const auto& c : cases) {
    popover->scroll()->contentView()->scrollToPoint({0, 10});
    std::string member = *c.scroll ? std::string(R"(,"scroll":)") + c.scroll : "";
    popover->restoreReloadState(json(R"({"dropdown":"tls-info")" + member + "}"));
    EXPECT_EQ(popover->scroll()->contentView()->bounds().origin.y, c.y) << c.scroll;
    EXPECT_EQ(popover->reloadState()["scroll"], NativeValue(c.y)) << c.scroll;
  }
  EXPECT_TRUE(popover->scroll()->hasVerticalScroller());
  EXPECT_EQ(popover->state().dropdown.get(), "tls-info");
}

TEST_F(SiteOptions, ClosingWithWorkPendingDeliversNothingAfterwards) {
  presentSecurePage();
  click("clear-data");
  host.signal("profile.domainPermissionsUpdated", R"({"domain":"example.com"})");
  popover->control("clear-cookies")->performClick();
  click("tls-info");  // a slide under way
  controller->close();
  auto count = host.sent.size();
  popover.reset();
  advance(1);
  EXPECT_EQ(host.sent.size(), count);
}

}  // namespace
}  // namespace tamsel_ui
