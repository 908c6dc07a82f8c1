#pragma once
// The offscreen renderer: composites a view tree (or a window's content) and
// its layers into a bitmap at a given scale and clock time, and writes PNGs.
// Each view is placed by its frame and bounds; a layer-backed view gets its
// layer's presentation values (opacity, transform about the anchor, shadow,
// background, corner radius and masking, contents, sublayers, border, mask);
// then the view draws itself, then its subviews draw on top. Views and
// layers whose picture cannot reach the clip are not drawn at all: a view's
// own draw() is taken to stay within its bounds, as the platform's display
// pass asks, while shadows, transforms, sublayers, contents and subviews are
// followed wherever they reach.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/view.hpp"
#include "platform/ui/window.hpp"

namespace ui {

class GraphicsContext;

struct RenderOptions {
  double scale = 1;
  std::optional<Rgba> background{};  // none: transparent
  std::optional<double> time{};      // clock time for animations; none: now
};

std::shared_ptr<Bitmap> renderView(View& view, const RenderOptions& options = {});
std::shared_ptr<Bitmap> renderWindow(Window& window, const RenderOptions& options = {});
bool renderWindowToPng(Window& window, const std::string& path, const RenderOptions& options = {});

// Paints `shape`, moved by `offset` and blurred with a standard deviation of
// `sigma` points, in `color`, into a view's drawing: the shadow a draw() sets
// for one fill, blurred as layer shadows are.
void drawShadow(GraphicsContext& context, const Path& shape, Size offset, double sigma, const Rgba& color);

// Blurs the alpha (A8) pixels in place with three box passes approximating a
// Gaussian of the given standard deviation (in pixels). Cairo has no blur.
void boxBlurAlpha(unsigned char* pixels, int width, int height, int stride, double sigma);

}  // namespace ui
