#include "TamselUI/surfaces/download-arrival/NativeRoute_ui_download_arrival.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

constexpr double kWall = 1.7e9;  // seconds since 1970 on the test's wall clock

nlohmann::json flight(const std::string& id, ui::Point from, ui::Rect to,
                      nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json f = {{"flightId", id},
                      {"from", {{"x", from.x}, {"y", from.y}}},
                      {"to", {{"x", to.origin.x}, {"y", to.origin.y}, {"width", to.width()}, {"height", to.height()}}}};
  f.update(extra);
  return f;
}

// The flight of the worked example: from the page into a 28-point button at the top right.
nlohmann::json example(const std::string& id = "f1", nlohmann::json extra = nlohmann::json::object()) {
  return flight(id, {100, 500}, {900, 8, 28, 28}, std::move(extra));
}

NativeValue finished(const std::string& id) {
  return json(R"({"domain":"downloads","action":"arrivalFinished","payload":{"flightId":")" + id + "\"}}");
}

NativeDownloadArrivalFlight decoded(const nlohmann::json& f) {
  return *NativeValue::json(f.dump())->decode<NativeDownloadArrivalFlight>();
}

struct Arrival : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_download_arrival> overlay;
  double wall = kWall;

  void open(double scale = 1) {
    overlay = SurfaceTest::open<NativeRoute_ui_download_arrival>("/ui/download-arrival", {1000, 600}, scale);
    ASSERT_TRUE(overlay);
    overlay->setWallClock([this] { return wall; });
    present();
  }
  void SetUp() override {
    SurfaceTest::SetUp();
    open();
  }
  void fly(const std::vector<nlohmann::json>& flights) {
    state("downloads.arrival", "l1", nlohmann::json{{"flights", flights}}.dump());
  }
  std::shared_ptr<ui::Layer> layerOf(const std::string& id) {
    auto layers = overlay->flightLayers();
    auto it = layers.find(id);
    return it == layers.end() ? nullptr : it->second;
  }
  std::shared_ptr<const ui::AnimationGroup> group(const std::string& id) {
    auto layer = layerOf(id);
    return layer ? std::dynamic_pointer_cast<const ui::AnimationGroup>(layer->animation("arrival")) : nullptr;
  }
  // The flying layers as the tree dump shows them, at a clock time.
  nlohmann::json flying(double time) {
    auto layer = ui::dumpView(*overlay, time);
    return layer["layer"].value("sublayers", nlohmann::json::array());
  }
  static ui::Point point(const nlohmann::json& pair) { return {pair[0].get<double>(), pair[1].get<double>()}; }
};

TEST(ArrivalPath, FollowsTheWorkedExamplesAndBowsUpTheScreen) {
  auto path = NativeDownloadArrivalPath::of(decoded(example()));
  EXPECT_EQ(path.end, (ui::Point{914, 22}));
  EXPECT_NEAR(path.distance, 943.97, 0.005);
  EXPECT_NEAR(path.duration, 0.836, 0.0005);
  EXPECT_EQ(path.bow, 220);
  EXPECT_NEAR(path.control.x, 395.60, 0.005);
  EXPECT_NEAR(path.control.y, 71.29, 0.005);
  EXPECT_NEAR(path.at(0.5).x, 451.30, 0.005);
  EXPECT_NEAR(path.at(0.5).y, 166.15, 0.005);

  struct Case {
    const char* what;
    ui::Point from;
    ui::Rect to;
    double duration, bow;
    ui::Point control;
  };
  for (const auto& c : {
           // 28.28 points: the shortest duration and the smallest bow.
           Case{"short", {0, 40}, {10, 10, 20, 20}, 0.7, 40, {10 - 40 / std::sqrt(2.0), 30 - 40 / std::sqrt(2.0)}},
           Case{"far", {0, 0}, {4000, 0, 0, 0}, 1.0, 220, {2000, -220}},
           Case{"leftward", {400, 100}, {100, 100, 0, 0}, 0.7, 90, {250, 10}},
           Case{"straight up", {50, 300}, {50, 100, 0, 0}, 0.7, 60, {-10, 200}},
           Case{"straight down", {50, 100}, {50, 300, 0, 0}, 0.7, 60, {-10, 200}},
           Case{"nowhere", {50, 50}, {40, 40, 20, 20}, 0.7, 40, {50, 10}},
       }) {
    SCOPED_TRACE(c.what);
    auto p = NativeDownloadArrivalPath::of(decoded(flight("f", c.from, c.to)));
    EXPECT_NEAR(p.duration, c.duration, 1e-9);
    EXPECT_NEAR(p.bow, c.bow, 1e-9);
    EXPECT_NEAR(p.control.x, c.control.x, 1e-9);
    EXPECT_NEAR(p.control.y, c.control.y, 1e-9);
  }
}

TEST_F(Arrival, AFlightWaitsThenFliesTheArcAndReportsItsEndOnce) {
  EXPECT_TRUE(overlay->hitTest({500, 300}) == nullptr);
  EXPECT_FALSE(overlay->isAccessibilityElement());
  EXPECT_EQ(host.sent.front(), json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})"));
  EXPECT_EQ(host.sent.at(1), json(R"({"kind":"state","action":"subscribe","topic":"downloads.arrival","key":"l1"})"));

  const double t0 = queue.now();
  fly({example()});
  auto g = group("f1");
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->duration, 0.836, 0.0005);
  EXPECT_EQ(g->beginTime, t0);
  ASSERT_EQ(g->animations.size(), 3u);
  auto position = std::dynamic_pointer_cast<ui::KeyframeAnimation>(g->animations[0]);
  auto scale = std::dynamic_pointer_cast<ui::KeyframeAnimation>(g->animations[1]);
  auto opacity = std::dynamic_pointer_cast<ui::KeyframeAnimation>(g->animations[2]);
  ASSERT_TRUE(position && scale && opacity);
  EXPECT_EQ(position->keyPath, "position");
  ASSERT_EQ(position->values.size(), 32u);
  ASSERT_EQ(position->keyTimes.size(), 32u);
  EXPECT_EQ(position->keyTimes[0], 0);
  EXPECT_NEAR(position->keyTimes[1], 0.18, 1e-12);
  EXPECT_NEAR(position->keyTimes[31], 1, 1e-12);
  EXPECT_EQ(std::get<ui::Point>(position->values[31]), (ui::Point{914, 22}));
  EXPECT_EQ(scale->keyPath, "transform.scale");
  EXPECT_EQ(opacity->keyPath, "opacity");
  for (const auto& a : {position, scale, opacity}) {
    EXPECT_NEAR(a->duration, g->duration, 1e-12);
    EXPECT_TRUE(a->timingFunctions.empty());
    EXPECT_EQ(a->calculationMode, ui::CalculationMode::linear);
  }
  EXPECT_EQ(scale->keyTimes, (std::vector<double>{0, 0.126, 0.18, 0.88, 1}));
  EXPECT_EQ(opacity->keyTimes, scale->keyTimes);
  std::vector<double> scales, opacities;
  for (const auto& v : scale->values) scales.push_back(std::get<double>(v));
  for (const auto& v : opacity->values) opacities.push_back(std::get<double>(v));
  EXPECT_EQ(scales, (std::vector<double>{0.4, 1.15, 1, 0.55, 0.3}));
  EXPECT_EQ(opacities, (std::vector<double>{0, 1, 1, 1, 0}));

  // The tree: one 40-point icon with its shadow, after the flight in its model values.
  auto layers = flying(t0);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0]["frame"], nlohmann::json::parse(R"([894,2,40,40])"));  // centred on (914, 22)
  EXPECT_EQ(layers[0]["opacity"], 0);
  EXPECT_EQ(layers[0]["shadow"],
            nlohmann::json::parse(R"({"color":[0,0,0,1],"opacity":0.28,"radius":10,"offset":[0,6]})"));
  EXPECT_EQ(layers[0]["contentsGravity"], "resizeAspect");
  EXPECT_EQ(layers[0]["contents"], nlohmann::json::parse(R"([40,40])"));  // the fallback glyph
  // Waiting at the start for the first 0.150 s, then the arc's middle.
  struct Moment {
    double at;
    ui::Point position;
    double scale, opacity;
  };
  for (const auto& m : {Moment{0, {100, 500}, 0.4, 0}, Moment{0.149, {100, 500}, 1.0, 1},
                        Moment{(0.18 + 0.82 * 0.5) * 0.8360, {451.30, 166.15}, 0.7776, 1}}) {
    SCOPED_TRACE(m.at);
    auto shown = flying(t0 + m.at)[0]["animations"][0]["presentation"];
    EXPECT_NEAR(point(shown["position"]).x, m.position.x, 0.01);
    EXPECT_NEAR(point(shown["position"]).y, m.position.y, 0.01);
    EXPECT_NEAR(shown["opacity"].get<double>(), m.opacity, 0.001);
  }
  EXPECT_NEAR(flying(t0)[0]["animations"][0]["presentation"]["transform.scale"].get<double>(), 0.4, 1e-4);

  // Listed again while running and after it ended: one report only.
  fly({example()});
  advance(0.5);
  fly({example()});
  EXPECT_TRUE(commands().empty());
  advance(0.4);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{finished("f1")});
  EXPECT_TRUE(flying(queue.now()).empty());
  fly({example()});
  advance(2);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(flying(queue.now()).empty());
  // Dropped by the host, then listed anew: a new flight.
  fly({});
  EXPECT_TRUE(overlay->flightLayers().empty());
  fly({example()});
  EXPECT_TRUE(layerOf("f1"));
}

TEST_F(Arrival, AnEarlierStartJoinsPartWayAndAnOldOneEndsAtOnceOnEveryRefresh) {
  const double t0 = queue.now();
  fly({example("f1", {{"startedAt", (wall - 0.3) * 1000}}), example("old", {{"startedAt", (wall - 2) * 1000}}),
       example("future", {{"startedAt", (wall + 5) * 1000}})});
  ASSERT_TRUE(group("f1"));
  EXPECT_NEAR(group("f1")->beginTime, t0 - 0.3, 1e-6);  // milliseconds of a wall clock
  EXPECT_EQ(group("future")->beginTime, t0);            // never before it began
  EXPECT_FALSE(layerOf("old"));
  EXPECT_EQ(flying(t0).size(), 2u);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{finished("old")});
  fly({example("old", {{"startedAt", (wall - 2) * 1000}})});
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{finished("old")});
  // Its removal takes the running ones away without a word.
  advance(0.3);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(overlay->flightLayers().empty());
  EXPECT_TRUE(flying(queue.now()).empty());
}

TEST_F(Arrival, ReduceMotionEndsEveryNewFlightAtOnceWithoutALayer) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  fly({example("f1"), example("f2")});
  EXPECT_TRUE(overlay->flightLayers().empty());
  EXPECT_TRUE(flying(queue.now()).empty());
  EXPECT_EQ(takeCommands(), (std::vector<NativeValue>{finished("f1"), finished("f2")}));
  fly({example("f2")});
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{finished("f2")});
}

TEST_F(Arrival, DismissalAndRemovalCutFlightsShortWithoutAReport) {
  fly({example("f1"), example("f2")});
  fly({example("f2")});
  EXPECT_FALSE(layerOf("f1"));
  EXPECT_EQ(flying(queue.now()).size(), 1u);
  controller->setPresented(false);
  EXPECT_TRUE(overlay->flightLayers().empty());
  EXPECT_TRUE(flying(queue.now()).empty());
  advance(2);
  EXPECT_TRUE(commands().empty());
  // Presented again, the host's list flies anew.
  present();
  fly({example("f2")});
  EXPECT_TRUE(layerOf("f2"));
}

TEST_F(Arrival, AnIconArrivingMidFlightReplacesTheGlyphWithoutRestarting) {
  host.state("downloads.arrival", "l1", nlohmann::json{{"flights", {example("f1", {{"iconUrl", "icon.png"}})}}}.dump());
  queue.runUntilIdle();
  auto layer = layerOf("f1");
  ASSERT_TRUE(layer);
  auto glyph = layer->contents();
  ASSERT_TRUE(glyph);
  auto begun = group("f1")->beginTime;
  advance(0.3);
  std::string id;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "image" && m["url"].string() == "icon.png") id = *m["id"].string();
  ASSERT_FALSE(id.empty());
  host.receive(R"({"kind":"image","id":")" + id + "\"}", testing::pngOf(96, 96, 0xFF2080E0));
  dispatch::BackgroundPool::shared().waitIdle();
  queue.runUntilIdle();
  dispatch::BackgroundPool::shared().waitIdle();
  queue.runUntilIdle();
  EXPECT_EQ(layerOf("f1"), layer);
  EXPECT_NE(layer->contents(), glyph);
  EXPECT_EQ(layer->contents(), overlay->state().images().images.get().at("f1"));
  EXPECT_EQ(group("f1")->beginTime, begun);
  EXPECT_TRUE(commands().empty());
}

// The glyph's most opaque pixel, unpremultiplied.
ui::Rgba strongestPixel(const ui::Image& image) {
  const auto& bitmap = *image.representations().at(0).bitmap;
  std::uint32_t best = 0;
  for (int y = 0; y < bitmap.height(); ++y)
    for (int x = 0; x < bitmap.width(); ++x)
      if ((bitmap.pixel(x, y) >> 24) > (best >> 24)) best = bitmap.pixel(x, y);
  double a = (best >> 24) / 255.0;
  auto channel = [&](int shift) { return ((best >> shift) & 0xFF) / 255.0 / a; };
  return {channel(16), channel(8), channel(0), a};
}

TEST_F(Arrival, TheGlyphTakesTheThemesForegroundOncePerThemeAndScale) {
  fly({example("f1"), example("f2")});
  auto light = layerOf("f1")->contents();
  ASSERT_TRUE(light);
  EXPECT_EQ(layerOf("f2")->contents(), light);
  EXPECT_EQ(overlay->fallbackRenders(), 1);
  auto expect = [&](const ui::ImagePtr& glyph, ui::Appearance appearance) {
    ui::Rgba want = tamselForeground().resolved(appearance);
    ui::Rgba got = strongestPixel(*glyph);
    EXPECT_NEAR(got.red, want.red, 0.02);
    EXPECT_NEAR(got.green, want.green, 0.02);
    EXPECT_NEAR(got.blue, want.blue, 0.02);
  };
  expect(light, ui::Appearance::aqua());

  state("ui.theme", "w1", R"({"resolvedTheme":"dark"})");
  auto dark = layerOf("f1")->contents();
  EXPECT_NE(dark, light);
  EXPECT_EQ(layerOf("f2")->contents(), dark);
  EXPECT_EQ(overlay->fallbackRenders(), 2);
  EXPECT_EQ(overlay->appearance()->name(), ui::AppearanceName::darkAqua);
  expect(dark, ui::Appearance::darkAqua());
  // Refreshes in the same theme and scale draw nothing new.
  fly({example("f1"), example("f2"), example("f3")});
  EXPECT_EQ(layerOf("f3")->contents(), dark);
  EXPECT_EQ(overlay->fallbackRenders(), 2);
}

TEST_F(Arrival, ABackingScaleChangeRedrawsTheGlyphAndRescalesRunningLayers) {
  fly({example("f1")});
  EXPECT_EQ(flying(queue.now())[0]["contents"], nlohmann::json::parse(R"([40,40])"));
  window->setBackingScaleFactor(2);
  serve();
  auto layers = flying(queue.now());
  EXPECT_EQ(layers[0]["contents"], nlohmann::json::parse(R"([80,80])"));
  EXPECT_EQ(layers[0]["contentsScale"], 2);
  EXPECT_EQ(overlay->fallbackRenders(), 2);
  EXPECT_EQ(group("f1")->beginTime, 100);  // the same flight
}

TEST_F(Arrival, AtScaleTwoTheGlyphIsEightyPixels) {
  controller->close();
  controller.reset();
  open(2);
  fly({example("f1")});
  auto layers = flying(queue.now());
  EXPECT_EQ(layers[0]["contents"], nlohmann::json::parse(R"([80,80])"));
  EXPECT_EQ(layers[0]["contentsScale"], 2);
}

TEST_F(Arrival, MidFlightInLightAndDark) {
  images["icon.png"] = testing::pngOf(96, 96, 0xFF2080E0);
  window->setFrame({{0, 0}, {320, 200}});
  overlay->setFrame({{0, 0}, {320, 200}});
  fly({flight("f1", {40, 170}, {280, 10, 28, 28}, {{"iconUrl", "icon.png"}}),
       flight("f2", {120, 180}, {280, 10, 28, 28})});
  // Past the wait, on the way up the arc.
  clock->advance(0.4);
  expectGoldens("download-arrival-mid-flight");
}

}  // namespace
}  // namespace tamsel_ui
