// meeting-reminder-card-png OUT.png [TITLE [PROVIDER [HOVER]]]: one reminder
// card painted as the card thread paints it, at scale 2, written as a PNG.
// For the demo and for looking at the drawing by hand; never installed.

#include <cstdio>
#include <string>

#include "meeting-reminder/src/mac/cards.hpp"
#include "meeting-reminder/src/mac/draw.hpp"
#include "platform/ui/image_codec.hpp"

int main(int argc, char** argv) {
  using namespace meeting_reminder;
  if (argc < 2) {
    std::fprintf(stderr, "usage: meeting-reminder-card-png OUT.png [TITLE [PROVIDER [hover]]]\n");
    return 64;
  }
  api::Meeting meeting{"p",
                       "e",
                       argc > 2 ? argv[2] : "Weekly planning",
                       1'767'000'000'000,
                       std::nullopt,
                       "https://meet.example/x",
                       argc > 3 ? argv[3] : "google-meet"};
  const Card card = Card::make(meeting, mac::local_time(meeting.start_ms));
  const Painter painter = Painter::make_default();
  const Hit hover = argc > 4 && std::string(argv[4]) == "hover" ? Hit::JoinButton : Hit::None;
  auto image = painter.paint(card, painter.layout(card), hover, 2);
  if (!image || !ui::writePng(*image->representations().front().bitmap, argv[1])) {
    std::fprintf(stderr, "meeting-reminder-card-png: %s not written\n", argv[1]);
    return 1;
  }
  std::printf("%s: %dx%d pixels, \"%s\"\n", argv[1], image->representations().front().bitmap->width(),
              image->representations().front().bitmap->height(), card.detail.c_str());
  return 0;
}
