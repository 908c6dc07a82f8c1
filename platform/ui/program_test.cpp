// What programs with windows of their own use: ordering a panel below
// another, a window's screen and the screen-change notification, spring
// animations, font metrics, shadows cast by fills, and the control channel
// of test builds driven over its socket while Application::run drives the
// main queue.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/ui/graphics_context.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/testing/control_channel.hpp"
#include "platform/ui/testing/driver_commands.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

using testing::UiTest;

class ProgramWindows : public UiTest {};

TEST_F(ProgramWindows, OrderBelowPutsAPanelDirectlyUnderAnother) {
  auto a = Panel::make({0, 0, 100, 100});
  auto b = Panel::make({0, 0, 100, 100});
  auto c = Panel::make({0, 0, 100, 100});
  a->orderFront();
  b->orderFront();
  c->orderBelow(a);  // b, a, c front to back
  auto order = Application::shared().orderedWindows();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], b);
  EXPECT_EQ(order[1], a);
  EXPECT_EQ(order[2], c);
  EXPECT_TRUE(c->isVisible());
  // Below a window that is not shown: in front.
  a->orderOut();
  auto d = Panel::make({0, 0, 100, 100});
  d->orderBelow(a);
  EXPECT_EQ(Application::shared().orderedWindows().front(), d);
}

TEST_F(ProgramWindows, ScreensChangingPostsTheNotificationAndMovesAWindowsScreen) {
  int posts = 0;
  NotificationCenter::defaultCenter().addObserver(Application::didChangeScreenParametersNotification, nullptr,
                                                  [&] { ++posts; });
  auto panel = Panel::make({1500, 10, 100, 100});
  EXPECT_FALSE(panel->screen());  // off the default screen
  Screen second{{1440, 0, 1000, 800}, {1440, 0, 1000, 780}, 1};
  Screen::setScreens({Screen::defaultScreen(), second});
  EXPECT_EQ(posts, 1);
  ASSERT_TRUE(panel->screen());
  EXPECT_EQ(*panel->screen(), second);
  Screen::setScreens({Screen::defaultScreen(), second});  // nothing changed
  EXPECT_EQ(posts, 1);
}

TEST_F(ProgramWindows, ASpringSettlesAtItsEndAndItsDurationIsWhenItStaysThere) {
  SpringAnimation spring("position.x");
  spring.stiffness = 400;
  spring.damping = 40;  // critically damped: no overshoot
  const double settle = spring.settlingDuration();
  EXPECT_NEAR(settle, 0.46, 0.02);
  EXPECT_NEAR(spring.springProgress(0), 0, 1e-12);
  EXPECT_GT(spring.springProgress(settle / 4), 0.5);
  EXPECT_NEAR(spring.springProgress(settle), 1, 0.001);
  for (double t = 0; t < settle; t += 0.01) EXPECT_LE(spring.springProgress(t), 1.0);

  spring.fromValue = 100.0;
  spring.toValue = 0.0;
  spring.duration = settle;
  auto layer = Layer::make();
  layer->setPosition({0, 0});
  layer->addAnimation(spring, "move");
  EXPECT_EQ(layer->animation("move")->kind(), "spring");
  const double start = clock->now();
  auto at = [&](double t) { return std::get<double>(*layer->presentation(start + t)->valueForKeyPath("position.x")); };
  EXPECT_NEAR(at(0), 100, 1e-9);
  EXPECT_LT(at(0.1), 50);
  EXPECT_NEAR(at(settle - 1e-6), 0, 0.2);

  // An underdamped spring overshoots its end.
  SpringAnimation bouncy;
  bouncy.stiffness = 400;
  bouncy.damping = 10;
  bool overshoots = false;
  for (double t = 0; t < 1; t += 0.01) overshoots |= bouncy.springProgress(t) > 1.01;
  EXPECT_TRUE(overshoots);
  EXPECT_GT(bouncy.settlingDuration(), settle);
}

TEST_F(ProgramWindows, FontMetricsGrowWithTheSizeAndPlaceTheBaseline) {
  auto small = fontMetrics(Font::systemFont(12));
  auto large = fontMetrics(Font::systemFont(24));
  EXPECT_GT(small.ascent, 8);
  EXPECT_GT(small.descent, 1);
  EXPECT_NEAR(large.ascent, 2 * small.ascent, 0.05);
  EXPECT_NEAR(large.descent, 2 * small.descent, 0.05);
  TextLayout line("Upcoming", Font::systemFont(12), Color::labelColor());
  EXPECT_NEAR(line.baseline(), small.ascent, 0.5);
}

// A fill with a shadow set paints the blurred shape below and beside it,
// offset the platform's way (y up, so a negative height is downward even in
// a flipped context); clearing it stops the shadow.
TEST_F(ProgramWindows, AFillCastsTheContextsShadow) {
  auto image = drawImage({60, 60}, 1, true, [](GraphicsContext& g) {
    g.setShadow({0, -6}, 8, Rgba{0, 0, 0, 1});
    g.fill(Path::rect({20, 10, 20, 20}), Rgba{1, 1, 1, 1});
    g.clearShadow();
    g.fill(Path::rect({0, 50, 5, 5}), Rgba{1, 1, 1, 1});
  });
  const auto& bitmap = *image->representations().front().bitmap;
  auto alpha = [&](int x, int y) { return static_cast<int>(bitmap.pixel(x, y) >> 24); };
  EXPECT_EQ(alpha(30, 20), 255);  // the fill itself
  EXPECT_GT(alpha(30, 34), 60);   // below it: the shadow moved down
  EXPECT_LT(alpha(30, 6), alpha(30, 34));
  EXPECT_EQ(alpha(10, 57), 0);  // the later fill cast nothing
  EXPECT_EQ(bitmap.pixel(2, 52), 0xFFFFFFFFu);
}

class Recorder : public View {
 public:
  using View::View;
  std::vector<Event> scrolls;
  void scrollWheel(const Event& e) override { scrolls.push_back(e); }
};

TEST_F(ProgramWindows, ScrollEventsCarryTheirPhaseTimeAndDirection) {
  auto panel = Panel::make({100, 100, 50, 50});
  auto recorder = std::make_shared<Recorder>(Rect{0, 0, 50, 50});
  panel->setContentView(recorder);
  panel->orderFront();
  test_driver::ScrollInput input;
  input.dx = -3;
  input.phase = EventPhase::began;
  input.natural = true;
  input.time = 12.5;
  test_driver::pointer().scroll({120, 120}, input);
  input.phase = EventPhase::none;
  input.momentumPhase = EventPhase::changed;
  input.time.reset();
  test_driver::pointer().scroll({120, 120}, input);
  test_driver::pointer().scroll({10, 10}, input);  // no window there
  ASSERT_EQ(recorder->scrolls.size(), 2u);
  EXPECT_EQ(recorder->scrolls[0].phase, EventPhase::began);
  EXPECT_EQ(recorder->scrolls[0].scrollingDeltaX, -3);
  EXPECT_TRUE(recorder->scrolls[0].isDirectionInvertedFromDevice);
  EXPECT_EQ(recorder->scrolls[0].timestamp, 12.5);
  EXPECT_EQ(recorder->scrolls[1].momentumPhase, EventPhase::changed);
  EXPECT_EQ(recorder->scrolls[1].timestamp, clock->now());
  EXPECT_EQ(test_driver::phaseNamed("mayBegin"), EventPhase::mayBegin);
  EXPECT_FALSE(test_driver::phaseNamed("momentum"));
}

// The control channel end to end: the test thread runs the application's
// loop, another thread talks to the socket as a test of a program would.
TEST_F(ProgramWindows, ControlChannelServesCommandsOnTheMainQueue) {
  char dir[] = "/tmp/ui-control-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/control.sock";
  auto panel = Panel::make({10, 10, 40, 30});
  panel->setTitle("card");
  panel->setLevel(window_level::floating);
  panel->orderFront();
  auto& app = Application::shared();
  app.setActivationPolicy(Application::ActivationPolicy::accessory);
  const auto mainQueueClock = queue.clock();
  {
    test_driver::ControlChannel channel(path, [](const Window& w, nlohmann::json& entry) { entry["extra"] = 7; });
    const auto wallBefore = channel.nowMs();
    std::vector<nlohmann::json> replies;
    std::thread test([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      const std::string commands =
          R"({"command":"applicationExists"})"
          "\n"
          R"({"command":"advanceClock","seconds":90})"
          "\n"
          R"({"command":"setScreens","screens":[{"frame":[0,0,800,600],"visibleFrame":[0,0,800,575],"scale":1}]})"
          "\n"
          R"({"command":"movePointer","x":20,"y":20})"
          "\n"
          R"({"command":"windows"})"
          "\n"
          R"({"command":"bogus"})"
          "\n"
          R"({"command":"renderWindow","index":0,"path":")" +
          std::string(dir) + R"(/w.png","scale":2})" + "\n";
      ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
      std::string text;
      char buffer[65536];
      while (std::count(text.begin(), text.end(), '\n') < 7) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        replies.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      app.stop();
    });
    app.run();
    test.join();
    ASSERT_EQ(replies.size(), 7u);
    EXPECT_EQ(replies[0], (nlohmann::json{{"ok", true}, {"exists", true}}));
    EXPECT_EQ(channel.nowMs() - wallBefore, 90000);
    EXPECT_EQ(Screen::screens().front().frame.size.width, 800);
    EXPECT_EQ(app.mouseLocation().x, 20);
    const auto& windows = replies[4]["windows"];
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["title"], "card");
    EXPECT_EQ(windows[0]["level"], 3);
    EXPECT_EQ(windows[0]["order"], 0);
    EXPECT_EQ(windows[0]["frame"], (nlohmann::json{10, 10, 40, 30}));
    EXPECT_EQ(windows[0]["extra"], 7);
    EXPECT_EQ(replies[4]["activationPolicy"], 1);
    EXPECT_EQ(replies[5]["ok"], false);
    EXPECT_EQ(replies[6]["written"], true);
    auto png = decodeImageFile(std::string(dir) + "/w.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width(), 80);
  }
  queue.setClock(mainQueueClock);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ui
