// Painting one reminder card at scale 2: a warm painter (its shadow blurred
// once for the scale and kept) beside a fresh painter for every card (the
// blur paid each time), as milliseconds per card and their ratio.
//   bench_meeting_reminder_card_paint [cards]   (200 by default)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "meeting-reminder/src/mac/draw.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_per_card(int cards, bool fresh_painter) {
  using namespace meeting_reminder;
  api::Meeting meeting{
      "p", "e", "Quarterly planning with the whole team", 0, std::nullopt, "https://meet.example/x", "google-meet"};
  const Card card = Card::make(meeting, "09:30");
  Painter warm = Painter::make_default();
  const Layout layout = warm.layout(card);
  warm.paint(card, layout, Hit::None, 2);  // fonts and the cache ready before the clock starts
  const auto start = Clock::now();
  for (int i = 0; i < cards; ++i) {
    const Hit hover = i % 2 ? Hit::JoinButton : Hit::None;
    if (fresh_painter) {
      Painter cold = Painter::make_default();
      if (!cold.paint(card, layout, hover, 2)) std::abort();
    } else if (!warm.paint(card, layout, hover, 2)) {
      std::abort();
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / cards;
}

}  // namespace

int main(int argc, char** argv) {
  const int cards = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double cached = ms_per_card(cards, false);
  const double uncached = ms_per_card(cards, true);
  std::printf("card paint at scale 2 (%d cards): %.3f ms with the shadow cached, %.3f ms blurring it each time\n",
              cards, cached, uncached);
  std::printf("ratio cached/uncached: %.3f\n", cached / uncached);
  return 0;
}
