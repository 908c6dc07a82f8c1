#pragma once
// A graphics context on Cairo: what views draw with inside draw(). The
// coordinates are the view's own (flipped or not); text and images are drawn
// upright either way, as on the platform.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/path.hpp"

typedef struct _cairo cairo_t;

namespace ui {

class TextLayout;
enum class LineCap;
enum class LineJoin;

// Replaces the current Cairo path with `p`; views and layers build shapes alike.
void appendPath(cairo_t* cr, const Path& p);

enum class BlendMode {
  normal,
  multiply,
  screen,
  overlay,
  darken,
  lighten,
  clear,
  copy,
  sourceIn,
  sourceOut,
  sourceAtop,
  destinationOver,
  destinationIn,
  destinationOut,
  destinationAtop,
  xorMode,
  plusLighter
};

struct GradientStop {
  double location;
  Rgba color;
};

class GraphicsContext {
 public:
  // Draws into `cr`, whose current transformation maps this context's
  // coordinates to device pixels. `flipped` tells whether y grows downward
  // on the device for these coordinates.
  GraphicsContext(cairo_t* cr, bool flipped);
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  cairo_t* cairo() const { return cr_; }
  bool isFlipped() const { return flipped_; }
  void setFlipped(bool f) { flipped_ = f; }

  void saveGState();
  void restoreGState();
  void translate(double dx, double dy);
  void scale(double sx, double sy);
  void concat(const AffineTransform& t);

  void clip(const Rect& r);
  void clip(const Path& p);
  void setBlendMode(BlendMode mode);
  void setAlpha(double alpha);  // multiplies what is drawn from now on
  double alpha() const { return alpha_; }
  // Everything drawn until the matching end is composited as one picture.
  void beginTransparencyLayer();
  void endTransparencyLayer();

  // --- Shadows and line caps (graphics_shadow.cpp) ---
  // Fills cast this shadow until it is cleared or the state is restored:
  // `offset` in points with y upward whatever the context's flip (as the
  // platform counts it), `blur` in points (a Gaussian of half that standard
  // deviation, blurred with boxBlurAlpha).
  struct Shadow {
    Size offset;
    double blur = 0;
    Rgba color;
  };
  void setShadow(Size offset, double blur, const Rgba& color);
  void clearShadow();
  const std::optional<Shadow>& shadow() const { return shadow_; }
  void setLineCap(LineCap cap);
  // --- end ---

  void fill(const Rect& r, const Rgba& color);
  void fill(const Path& p, const Rgba& color, bool evenOdd = false);
  void stroke(const Path& p, const Rgba& color, double lineWidth);
  // The same with other ends and corners (the plain stroke's are butt and mitred).
  void stroke(const Path& p, const Rgba& color, double lineWidth, LineCap cap, LineJoin join);
  // Colours spread from `start` to `end`; before and after, the end colours
  // continue when the extends are set.
  void drawLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end, bool extendBefore = false,
                          bool extendAfter = false);

  // Draws `image` into `rect`, taking `source` (in the image's points, origin
  // at its bottom left, as the platform counts) or all of it; upright.
  void drawImage(const Image& image, const Rect& rect, std::optional<Rect> source = std::nullopt, double fraction = 1,
                 std::optional<Rgba> templateTint = std::nullopt);
  void drawBitmap(const Bitmap& bitmap, const Rect& rect, double fraction = 1);

  // Text, laid out beforehand, with its top left at `origin` (in this
  // context's coordinates; for an unflipped context the top is the larger y).
  void drawText(const TextLayout& layout, Point topLeft);

 private:
  cairo_t* cr_;
  bool flipped_;
  double alpha_ = 1;
  std::vector<double> alphaStack_;
  std::optional<Shadow> shadow_;
  std::vector<std::optional<Shadow>> shadowStack_;
  void castShadow(const Path& p);
};

// Draws a new image of `size` points at `scale` pixels per point (what drawing
// into an image with focus locked does). The body's context has the image's
// default coordinates, origin at the bottom left, unless `flipped`.
ImagePtr drawImage(Size size, double scale, bool flipped, const std::function<void(GraphicsContext&)>& body);

// The context views draw into while the renderer runs (none outside).
GraphicsContext* currentContext();
class CurrentContextScope {
 public:
  explicit CurrentContextScope(GraphicsContext* ctx);
  ~CurrentContextScope();

 private:
  GraphicsContext* saved_;
};

}  // namespace ui
