#include "meeting-reminder/src/mac/artwork.hpp"

#include <vector>

#include "platform/ui/graphics_context.hpp"

namespace meeting_reminder::artwork {
namespace {

enum class Shape { Rounded, Oval, Rect };

// One filled shape on the artwork's grid; `radius` only for rounded ones.
struct Piece {
  Shape shape;
  double x, y, w, h, radius;
  std::uint32_t rgb;
};

// Meet: a green tile with a white camera.
const std::vector<Piece> kMeet = {
    {Shape::Rounded, 0, 0, 20, 20, 5, 0x1E8E3E},
    {Shape::Rounded, 4, 6.5, 8.5, 7, 1.5, 0xFFFFFF},
    {Shape::Rect, 12.5, 8.5, 3.5, 3, 0, 0xFFFFFF},
};
// Zoom: a blue disc with a white camera.
const std::vector<Piece> kZoom = {
    {Shape::Oval, 0, 0, 20, 20, 0, 0x2D8CFF},
    {Shape::Rounded, 4.5, 7, 7.5, 6, 1.5, 0xFFFFFF},
    {Shape::Rect, 12.5, 8, 3, 4, 0, 0xFFFFFF},
};
// Teams: a violet tile with a white T.
const std::vector<Piece> kTeams = {
    {Shape::Rounded, 0, 0, 20, 20, 5, 0x5B5FC7},
    {Shape::Rect, 5, 5, 10, 2.5, 0, 0xFFFFFF},
    {Shape::Rect, 8.75, 5, 2.5, 10, 0, 0xFFFFFF},
};
// The microphone: capsule, cradle and stand, on a 14-unit grid.
const std::vector<Piece> kMicrophone = {
    {Shape::Rounded, 4.5, 0.5, 5, 8, 2.5, 0xFFFFFF},   // capsule
    {Shape::Rounded, 2.5, 5, 9, 5.5, 2.75, 0xFFFFFF},  // cradle, hollowed below
    {Shape::Rounded, 3.75, 4, 6.5, 5.25, 2.5, 0x000000}, {Shape::Rounded, 4.5, 0.5, 5, 8, 2.5, 0xFFFFFF},
    {Shape::Rect, 6.25, 10.5, 1.5, 2, 0, 0xFFFFFF},  // stand
    {Shape::Rounded, 4, 12, 6, 1.5, 0.75, 0xFFFFFF},
};

ui::Rgba rgb(std::uint32_t v) { return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1}; }

void draw(ui::GraphicsContext& g, const std::vector<Piece>& pieces, bool mask) {
  for (const auto& p : pieces) {
    const ui::Rect r{p.x, p.y, p.w, p.h};
    const ui::Path path = p.shape == Shape::Oval   ? ui::Path::ellipse(r)
                          : p.shape == Shape::Rect ? ui::Path::rect(r)
                                                   : ui::Path::roundedRect(r, p.radius, p.radius);
    // In a mask, black pieces cut away what is below them.
    if (mask && p.rgb == 0) {
      g.setBlendMode(ui::BlendMode::clear);
      g.fill(path, ui::Rgba{0, 0, 0, 1});
      g.setBlendMode(ui::BlendMode::normal);
    } else {
      g.fill(path, rgb(p.rgb));
    }
  }
}

ui::ImagePtr rasterise(const std::vector<Piece>& pieces, double points, bool mask) {
  auto image = std::make_shared<ui::Image>(ui::Size{points, points});
  for (double scale : {1.0, 2.0}) {
    auto one = ui::drawImage({points, points}, scale, true, [&](ui::GraphicsContext& g) { draw(g, pieces, mask); });
    image->addRepresentation(one->representations().front());
  }
  image->setTemplate(mask);
  return image;
}

}  // namespace

ui::ImagePtr provider_logo(Provider provider) {
  static const ui::ImagePtr meet = rasterise(kMeet, 20, false);
  static const ui::ImagePtr zoom = rasterise(kZoom, 20, false);
  static const ui::ImagePtr teams = rasterise(kTeams, 20, false);
  switch (provider) {
    case Provider::GoogleMeet: return meet;
    case Provider::Zoom: return zoom;
    case Provider::Teams: return teams;
    case Provider::Other: return nullptr;
  }
  return nullptr;
}

ui::ImagePtr microphone_mask() {
  static const ui::ImagePtr mask = rasterise(kMicrophone, 14, true);
  return mask;
}

}  // namespace meeting_reminder::artwork
