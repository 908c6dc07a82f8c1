// The card as Tamsel Update shows it, written to a PNG at scale 2, for the
// demo: update-progress-card-png OUT.png STAGE|stalled dark|light [VERSION]
// (STAGE: saving, installing or reopening; the bar as the curve has it 3 s
// into that stage after 2 s in each earlier one).

#include <cstdio>
#include <string>

#include "platform/ui/image_codec.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/workspace/icon.hpp"
#include "updater/update-progress/card_view.hpp"

int main(int argc, char** argv) {
  using namespace update_progress;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT.png saving|installing|reopening|stalled dark|light [VERSION]\n", argv[0]);
    return 64;
  }
  const std::string form = argv[2];
  const auto appearance = std::string(argv[3]) == "dark" ? ui::Appearance::darkAqua() : ui::Appearance::aqua();
  auto card = CardView::make(workspace::genericApplicationIcon(), argc > 4 ? argv[4] : "", appearance);
  if (form == "stalled") {
    auto button = [](const char* title) {
      auto b = std::make_shared<ui::Button>();
      b->setTitle(title);
      b->setBezelStyle(ui::BezelStyle::rounded);
      return b;
    };
    card->showStalled(button("Open Tamsel"), button("Close"));
  } else {
    const Stage stage = form == "reopening"    ? Stage::reopening
                        : form == "installing" ? Stage::installing
                                               : Stage::saving;
    ProgressCurve curve(0);
    double t = 0;
    for (int s = 1; s <= static_cast<int>(stage); ++s) curve.advance(*stageFromRaw(s), t += 2);
    card->show(stage);
    card->setProgress(curve.value(t + 3));
  }
  ui::RenderOptions options;
  options.scale = 2;
  auto bitmap = ui::renderView(*card, options);
  if (!bitmap || !ui::writePng(*bitmap, argv[1])) return 1;
  std::printf("wrote %s (%dx%d)\n", argv[1], bitmap->width(), bitmap->height());
  return 0;
}
