#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/testing/cpu_time.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

uint8_t alphaOf(uint32_t argb) { return argb >> 24; }
uint8_t redOf(uint32_t argb) { return (argb >> 16) & 0xFF; }

// Draws into a fresh bitmap through a graphics context.
template <typename Body>
std::shared_ptr<Bitmap> paint(int w, int h, bool flipped, Body body) {
  auto bmp = std::make_shared<Bitmap>(w, h);
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bmp->data()),
                                                           CAIRO_FORMAT_ARGB32, w, h, bmp->stride());
  cairo_t* cr = cairo_create(s);
  if (!flipped) {
    cairo_translate(cr, 0, h);
    cairo_scale(cr, 1, -1);
  }
  GraphicsContext ctx(cr, flipped);
  body(ctx);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return bmp;
}

TEST(TextLayout, MeasuresWithThePinnedFontsAtOnePixelPerPoint) {
  Font f = Font::systemFont(13);
  Size one = measureText("Hello", f);
  EXPECT_GT(one.width, 25);
  EXPECT_LT(one.width, 45);
  EXPECT_NEAR(one.height, 15, 2);  // DejaVu's line at 13 px
  // Twice the size, twice the extent: no hinting, no dpi scaling.
  Size two = measureText("Hello", Font::systemFont(26));
  EXPECT_NEAR(two.width, one.width * 2, 0.6);
  // Bold is wider than regular for the same text.
  EXPECT_GT(measureText("Hello", Font::systemFont(13, FontWeight::bold)).width, one.width);
  // The same measurement every time.
  EXPECT_EQ(measureText("Hello", f), one);
}

TEST(TextLayout, WrapsTruncatesAndLimitsLines) {
  std::string text = "The quick brown fox jumps over the lazy dog again and again";
  Font f = Font::systemFont(12);
  TextLayoutOptions wrap;
  wrap.width = 100;
  wrap.lineBreakMode = LineBreakMode::wordWrapping;
  TextLayout wrapped(text, f, Color::black(), wrap);
  EXPECT_GT(wrapped.lineCount(), 3);
  EXPECT_LE(wrapped.size().width, 100.5);

  TextLayoutOptions twoLines = wrap;
  twoLines.maximumNumberOfLines = 2;
  TextLayout limited(text, f, Color::black(), twoLines);
  EXPECT_EQ(limited.lineCount(), 2);
  EXPECT_TRUE(limited.isEllipsized());

  TextLayoutOptions tail;
  tail.width = 60;
  tail.lineBreakMode = LineBreakMode::truncatingTail;
  TextLayout truncated(text, f, Color::black(), tail);
  EXPECT_EQ(truncated.lineCount(), 1);
  EXPECT_TRUE(truncated.isEllipsized());
  EXPECT_LE(truncated.size().width, 60.5);

  TextLayoutOptions clip;
  clip.width = 60;
  clip.lineBreakMode = LineBreakMode::clipping;
  TextLayout clipped(text, f, Color::black(), clip);
  EXPECT_EQ(clipped.lineCount(), 1);
  EXPECT_FALSE(clipped.isEllipsized());
  EXPECT_GT(clipped.size().width, 60);  // laid out whole, cut when drawn

  TextLayout fits("Hi", f, Color::black(), tail);
  EXPECT_FALSE(fits.isEllipsized());
}

TEST(TextLayout, FixedLineHeightAndSpacing) {
  ParagraphStyle style;
  style.minimumLineHeight = style.maximumLineHeight = 16;
  TextAttributes a;
  a.font = Font::systemFont(12);
  a.paragraphStyle = style;
  TextLayoutOptions o;
  o.width = 40;
  TextLayout layout(AttributedString("one two three four five six", a), o);
  ASSERT_GT(layout.lineCount(), 1);
  EXPECT_NEAR(layout.size().height, 16.0 * layout.lineCount(), 0.01);
  style = {};
  style.lineSpacing = 2;
  a.paragraphStyle = style;
  TextLayout spaced(AttributedString("one\ntwo", a));
  TextLayout plain(AttributedString("one\ntwo", TextAttributes{Font::systemFont(12), {}, {}, false, false}));
  EXPECT_NEAR(spaced.size().height, plain.size().height + 2, 0.01);
}

TEST(GraphicsContext, TextStaysUprightInFlippedAndUnflippedContexts) {
  for (bool flipped : {true, false}) {
    auto bmp = paint(60, 30, flipped, [&](GraphicsContext& ctx) {
      TextLayout layout("T", Font::systemFont(20), Color::black());
      // Top left of the text at the top left of the picture.
      ctx.drawText(layout, {2, flipped ? 0.0 : 30.0});
    });
    // The bar of a T is at its top: ink in the upper rows, none at the bottom.
    int top = 0, bottom = 0;
    for (int x = 0; x < 30; ++x) {
      for (int y = 3; y < 8; ++y) top += alphaOf(bmp->pixel(x, y)) > 128;
      for (int y = 24; y < 30; ++y) bottom += alphaOf(bmp->pixel(x, y)) > 128;
    }
    EXPECT_GT(top, 10) << flipped;
    EXPECT_EQ(bottom, 0) << flipped;
  }
}

TEST(GraphicsContext, TransparencyLayerWithDestinationOutGradientFadesTheEnd) {
  auto bmp = paint(100, 10, true, [](GraphicsContext& ctx) {
    ctx.saveGState();
    ctx.clip(Rect{0, 0, 100, 10});
    ctx.beginTransparencyLayer();
    ctx.fill(Rect{0, 0, 100, 10}, Rgba{1, 0, 0, 1});
    ctx.setBlendMode(BlendMode::destinationOut);
    ctx.drawLinearGradient({{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 1}}}, {82, 5}, {100, 5}, false, true);
    ctx.endTransparencyLayer();
    ctx.restoreGState();
  });
  EXPECT_EQ(alphaOf(bmp->pixel(10, 5)), 255);
  EXPECT_EQ(alphaOf(bmp->pixel(80, 5)), 255);  // untouched before 82 %
  int mid = alphaOf(bmp->pixel(91, 5));
  EXPECT_GT(mid, 90);
  EXPECT_LT(mid, 170);
  EXPECT_LT(alphaOf(bmp->pixel(99, 5)), 20);
}

TEST(GraphicsContext, StrokesTakeRoundEndsAndCornersOnlyWhenAsked) {
  // An open corner of 8-wide strokes: round ends reach past the end points
  // and a round corner stops short of the mitre's tip. A plain stroke after
  // a round one is butt and mitred again.
  auto corner = [](double dx) {
    Path p;
    p.moveTo({dx + 10, 30});
    p.lineTo({dx + 30, 10});
    p.lineTo({dx + 50, 30});
    return p;
  };
  auto bmp = paint(120, 40, true, [&](GraphicsContext& ctx) {
    ctx.stroke(corner(0), Rgba{1, 0, 0, 1}, 8, LineCap::round, LineJoin::round);
    ctx.stroke(corner(60), Rgba{1, 0, 0, 1}, 8);
  });
  // Just beyond the start point, along the stroke's direction.
  EXPECT_GT(alphaOf(bmp->pixel(7, 32)), 128);
  EXPECT_LT(alphaOf(bmp->pixel(67, 32)), 60);
  // The mitre's tip above the corner.
  EXPECT_LT(alphaOf(bmp->pixel(30, 5)), 60);
  EXPECT_GT(alphaOf(bmp->pixel(90, 5)), 128);
}

TEST(GraphicsContext, DrawingIntoAnImageUsesItsOwnCoordinatesAndScale) {
  EXPECT_EQ(currentContext(), nullptr);
  GraphicsContext* during = nullptr;
  auto image = drawImage({10, 4}, 2, false, [&](GraphicsContext& ctx) {
    during = currentContext();
    ctx.fill(Rect{0, 0, 10, 1}, Rgba{1, 0, 0, 1});  // the bottom row, in unflipped coordinates
  });
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(currentContext(), nullptr);
  EXPECT_EQ(image->size(), (Size{10, 4}));
  const auto& bmp = *image->representations()[0].bitmap;
  EXPECT_EQ(bmp.width(), 20);
  EXPECT_EQ(bmp.height(), 8);
  EXPECT_EQ(bmp.pixel(5, 7), 0xFFFF0000u);
  EXPECT_EQ(bmp.pixel(5, 0), 0u);
}

TEST(GraphicsContext, TemplateImagesAreTintedBySourceAlpha) {
  auto glyph = std::make_shared<Bitmap>(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) glyph->setPixel(x, y, 0xFF000000);  // left half opaque black
  Image image(Size{4, 4});
  image.addRepresentation({glyph, {4, 4}});
  image.setTemplate(true);
  auto bmp = paint(4, 4, true, [&](GraphicsContext& ctx) {
    ctx.drawImage(image, {0, 0, 4, 4}, std::nullopt, 1, Rgba{1, 0, 0, 1});
  });
  EXPECT_EQ(bmp->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(alphaOf(bmp->pixel(3, 3)), 0);
}

TEST(GraphicsContext, ImagesKeepTheirOrientationAndPickTheBestRepresentation) {
  // Top row red, the rest blue, at 1× and a 2× copy in green.
  auto one = std::make_shared<Bitmap>(2, 2);
  one->setPixel(0, 0, 0xFFFF0000);
  one->setPixel(1, 0, 0xFFFF0000);
  one->setPixel(0, 1, 0xFF0000FF);
  one->setPixel(1, 1, 0xFF0000FF);
  auto two = std::make_shared<Bitmap>(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) two->setPixel(x, y, 0xFF00FF00);
  Image image(Size{2, 2});
  image.addRepresentation({one, {2, 2}});
  image.addRepresentation({two, {2, 2}});
  for (bool flipped : {true, false}) {
    auto bmp = paint(2, 2, flipped, [&](GraphicsContext& ctx) { ctx.drawImage(image, {0, 0, 2, 2}); });
    EXPECT_EQ(bmp->pixel(0, 0), 0xFFFF0000u) << flipped;
    EXPECT_EQ(bmp->pixel(0, 1), 0xFF0000FFu) << flipped;
  }
  auto big = paint(4, 4, true, [&](GraphicsContext& ctx) {
    cairo_scale(ctx.cairo(), 2, 2);
    ctx.drawImage(image, {0, 0, 2, 2});
  });
  EXPECT_EQ(big->pixel(1, 1), 0xFF00FF00u);
}

TEST(GraphicsContext, AHandlerImageIsDrawnAtTheDestinationsScaleInTheCurrentAppearance) {
  // Red in light, blue in dark, on the bottom half of the image's own
  // (unflipped) coordinates; it counts its calls and sees a context.
  Color ink = Color::dynamic([](const Appearance& a) {
    return a.name() == AppearanceName::darkAqua ? Rgba{0, 0, 1, 1} : Rgba{1, 0, 0, 1};
  });
  int calls = 0;
  bool sawContext = false;
  Rect seen;
  auto image = Image::withDrawingHandler({4, 4}, false, [&](const Rect& destination) {
    ++calls;
    seen = destination;
    sawContext = currentContext() != nullptr;
    currentContext()->fill(Rect{0, 0, 4, 2}, ink.cgColor());
    return true;
  });
  EXPECT_TRUE(image->representations().empty());
  std::shared_ptr<Bitmap> light, dark;
  Appearance::performAsCurrent(Appearance::aqua(), [&] {
    light = paint(8, 8, true, [&](GraphicsContext& ctx) {
      cairo_scale(ctx.cairo(), 2, 2);
      ctx.drawImage(*image, {0, 0, 4, 4});
    });
  });
  Appearance::performAsCurrent(Appearance::darkAqua(), [&] {
    dark = paint(8, 8, true, [&](GraphicsContext& ctx) { ctx.drawImage(*image, {0, 0, 8, 8}); });
  });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sawContext);
  EXPECT_EQ(seen, (Rect{0, 0, 4, 4}));
  // Device pixels, not the image's points stretched: the edge is sharp.
  EXPECT_EQ(light->pixel(0, 4), 0xFFFF0000u);
  EXPECT_EQ(light->pixel(7, 7), 0xFFFF0000u);
  EXPECT_EQ(alphaOf(light->pixel(0, 3)), 0);
  EXPECT_EQ(dark->pixel(3, 5), 0xFF0000FFu);
  EXPECT_EQ(alphaOf(dark->pixel(3, 2)), 0);

  // A flipped handler counts from the top.
  auto top = Image::withDrawingHandler({4, 4}, true, [](const Rect&) {
    currentContext()->fill(Rect{0, 0, 4, 2}, Rgba{0, 1, 0, 1});
    return true;
  });
  auto bmp = paint(4, 4, true, [&](GraphicsContext& ctx) { ctx.drawImage(*top, {0, 0, 4, 4}); });
  EXPECT_EQ(bmp->pixel(1, 0), 0xFF00FF00u);
  EXPECT_EQ(alphaOf(bmp->pixel(1, 3)), 0);
}

TEST(GraphicsContext, AHandlerThatReportsFailureDrawsNothing) {
  auto image = Image::withDrawingHandler({4, 4}, false, [](const Rect& destination) {
    currentContext()->fill(destination, Rgba{1, 0, 0, 1});
    return false;
  });
  auto bmp = paint(4, 4, true, [&](GraphicsContext& ctx) { ctx.drawImage(*image, {0, 0, 4, 4}); });
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(bmp->pixel(x, y), 0u) << x << "," << y;
}

std::vector<uint8_t> pngOf(int w, int h, uint32_t argb) {
  Bitmap b(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.setPixel(x, y, argb);
  return encodePng(b);
}

TEST(ImageCodec, RoundTripsPngAndThumbnailsWhileDecoding) {
  auto bytes = pngOf(40, 20, 0x80402010);  // half transparent, premultiplied
  auto full = decodeImage(bytes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width(), 40);
  EXPECT_EQ(full->height(), 20);
  uint32_t p = full->pixel(3, 3);
  EXPECT_EQ(alphaOf(p), 0x80);
  EXPECT_NEAR(redOf(p), 0x40, 1);

  struct Case {
    int maxPixel, w, h;
  } cases[] = {{10, 10, 5}, {40, 40, 20}, {400, 40, 20}, {1, 1, 1}};
  for (auto& c : cases) {
    auto t = decodeImage(bytes, {.maxPixelSize = c.maxPixel});
    ASSERT_TRUE(t) << c.maxPixel;
    EXPECT_EQ(t->width(), c.w) << c.maxPixel;
    EXPECT_EQ(t->height(), c.h) << c.maxPixel;
  }
}

TEST(ImageCodec, RejectsGarbageAndPicturesThatDeclareTooManyPixels) {
  std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(decodeImage(garbage));
  EXPECT_FALSE(decodeImage({}));
  // A real PNG, over a tiny cap.
  auto bytes = pngOf(100, 100, 0xFFFFFFFF);
  EXPECT_FALSE(decodeImage(bytes, {.maxSourcePixels = 9999}));
  EXPECT_TRUE(decodeImage(bytes, {.maxSourcePixels = 10000}));
  // A small file whose header claims 100000 × 100000 pixels: refused without
  // allocating them (this would need 40 GB).
  auto huge = pngOf(1, 1, 0xFF000000);
  ASSERT_GT(huge.size(), 24u);
  auto put32 = [&](size_t at, uint32_t v) {
    huge[at] = v >> 24;
    huge[at + 1] = (v >> 16) & 0xFF;
    huge[at + 2] = (v >> 8) & 0xFF;
    huge[at + 3] = v & 0xFF;
  };
  put32(16, 100000);
  put32(20, 100000);
  EXPECT_FALSE(decodeImage(huge));
  EXPECT_FALSE(decodeImage(huge, {.maxPixelSize = 64}));
}

TEST(ImageCodec, DecodesTheOtherFormatsFromFixtures) {
  for (const char* name : {"photo.jpg", "anim.gif", "favicon.ico", "tiny.bmp"}) {
    auto bmp = decodeImageFile(std::string(UI_TEST_DATA) + "/" + name, {.maxPixelSize = 16});
    ASSERT_TRUE(bmp) << name;
    EXPECT_LE(std::max(bmp->width(), bmp->height()), 16) << name;
    EXPECT_GT(bmp->width(), 0) << name;
  }
}

// Only the raster formats whose decoding the bytes and declared pixels bound
// reach a loader, chosen by their signature: an SVG whose turbulence filter
// asks for two billion octaves (a few hundred bytes that once held a decoder
// for hours) and the text formats are refused like bytes that are no
// picture, however gdk-pixbuf would have sniffed them.
TEST(ImageCodec, OnlyBoundedRasterFormatsAreDecoded) {
  auto bytesOf = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><filter id="f">)svg"
                          R"svg(<feTurbulence baseFrequency="0.05" numOctaves="2000000000"/></filter>)svg"
                          R"svg(<rect width="48" height="48" filter="url(#f)"/></svg>)svg";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"hostile svg", bytesOf(svg)},
      {"svg after white space", bytesOf("  \n" + svg)},
      {"svg with an XML declaration", bytesOf(R"(<?xml version="1.0"?>)" + svg)},
      {"svg with a doctype", bytesOf(R"(<!DOCTYPE svg>)" + svg)},
      {"xpm", bytesOf("/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #FF0000\", \"a\"};\n")},
      {"xbm", bytesOf("#define x_width 1\n#define x_height 1\nstatic char x_bits[] = {0x01};\n")},
      {"pnm", bytesOf("P3\n1 1\n255\n255 0 0\n")},
      {"tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 0, 0, 255}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(decodeImage(c.bytes)) << c.name;
    EXPECT_FALSE(sniffImageFormat(c.bytes)) << c.name;
  }

  struct Format {
    const char* file;
    const char* format;
  } formats[] = {{"photo.jpg", "jpeg"}, {"anim.gif", "gif"}, {"favicon.ico", "ico"}, {"tiny.bmp", "bmp"}};
  for (const auto& f : formats) {
    std::ifstream in(std::string(UI_TEST_DATA) + "/" + f.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sniffImageFormat(bytes), f.format) << f.file;
    EXPECT_TRUE(decodeImage(bytes)) << f.file;
    // A caller that takes fewer formats refuses the others.
    EXPECT_FALSE(decodeImage(bytes, {.formats = {"png"}})) << f.file;
  }
  // A JPEG of more scans than the cap, each a pass over every pixel however
  // few bytes it takes: refused.
  std::vector<uint8_t> scans = {0xFF, 0xD8};
  for (int i = 0; i <= kMaxJpegScans; ++i)
    scans.insert(scans.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34});
  scans.insert(scans.end(), {0xFF, 0xD9});
  EXPECT_EQ(sniffImageFormat(scans), "jpeg");
  EXPECT_FALSE(decodeImage(scans));

  auto png = pngOf(4, 4, 0xFF00FF00);
  EXPECT_EQ(sniffImageFormat(png), "png");
  EXPECT_TRUE(decodeImage(png, {.formats = {"png"}}));
  // More bytes than the cap: refused before any loader sees them.
  EXPECT_TRUE(decodeImage(png, {.maxSourceBytes = png.size()}));
  EXPECT_FALSE(decodeImage(png, {.maxSourceBytes = png.size() - 1}));
}

// The scans of a JPEG are counted the way the decoder finds its markers: it
// passes over stray bytes between segments (and a 0xFF 0x00 there), so junk
// before the scans must not end the count while the decoder goes on to decode
// every one of them.
TEST(ImageCodec, JunkBetweenSegmentsDoesNotHideAJpegsScans) {
  std::ifstream in(std::string(UI_TEST_DATA) + "/progressive-16.jpg", std::ios::binary);
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(jpeg.size(), 4u);
  // Its last scan (a refinement pass), from its marker to the end marker.
  std::size_t last = jpeg.size() - 2;
  while (last > 2 && !(jpeg[last] == 0xFF && jpeg[last + 1] == 0xDA)) --last;
  ASSERT_GT(last, 2u);
  // The junk goes after the first segment (the signature wants a marker
  // right after the start).
  const auto first = static_cast<std::ptrdiff_t>(4 + (jpeg[4] << 8 | jpeg[5]));
  auto build = [&](std::vector<uint8_t> junk, int repeats) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + first);
    out.insert(out.end(), junk.begin(), junk.end());
    out.insert(out.end(), jpeg.begin() + first, jpeg.begin() + static_cast<std::ptrdiff_t>(last));
    for (int i = 0; i < repeats; ++i)
      out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(last), jpeg.end() - 2);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> junk;
  } junks[] = {
      {"none", {}},
      {"a stray byte", {0x00}},
      {"stray bytes", {0x12, 0x34, 0x56}},
      // Read as a segment, its "length" would carry a count past every scan.
      {"0xFF 0x00 and a would-be length", {0xFF, 0x00, 0x7F, 0xFF}},
  };
  for (const auto& junk : junks) {
    SCOPED_TRACE(junk.name);
    // A few repeats: the decoder takes it, junk and all.
    auto few = decodeImage(build(junk.junk, 2));
    ASSERT_TRUE(few);
    EXPECT_EQ(few->width(), 16);
    // More scans than the cap: refused, whatever comes before them.
    EXPECT_FALSE(decodeImage(build(junk.junk, kMaxJpegScans)));
  }
}

// A GIF of many frames costs about its bytes' reading: only its first image
// reaches the decoder, which reads every frame before it gives the first (in
// time that grew with the square of their number: 100,000 frames of a few
// bytes took 34 s).
TEST(ImageCodec, AGifOfManyFramesCostsAboutItsFirstFrame) {
  auto gif = [](int frames) {
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a', 100, 0, 100, 0, 0x80, 0, 0, 0, 0, 0, 255, 0, 0};
    for (int i = 0; i < frames; ++i) {
      // A graphic control block, then a 100 × 100 image of one code: colour 1 (red) everywhere.
      out.insert(out.end(), {0x21, 0xF9, 4, 0, 1, 0, 0, 0});
      out.insert(out.end(), {0x2C, 0, 0, 0, 0, 100, 0, 100, 0, 0});
      out.insert(out.end(), {2, 2, 0x4C, 0x01, 0});
    }
    out.push_back(0x3B);
    return out;
  };
  const auto few = gif(25'000), many = gif(100'000);
  auto decoding = [](const std::vector<uint8_t>& bytes) {
    return [&bytes] {
      auto bitmap = decodeImage(bytes);
      ASSERT_TRUE(bitmap);
      EXPECT_EQ(bitmap->width(), 100);
    };
  };
  const auto times = testing_support::fastest_in_turns(decoding(few), decoding(many), 3);
  EXPECT_LT(times.ratio(), 8) << times.small_ms << " ms, then " << times.large_ms << " ms";
  // An image larger than the screen it is drawn on is decoded whole before it
  // is clipped to the screen: its own size is held to the pixel cap.
  const struct {
    int screen, image;
    bool decoded;
  } sizes[] = {{100, 100, true}, {100, 50, true}, {1, 20'000, false}, {100, 4'000, false}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.image);
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    auto twice = [&out](int v) {
      for (int i = 0; i < 2; ++i) out.insert(out.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
    };
    twice(size.screen);
    out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 255, 0, 0, 0x2C, 0, 0, 0, 0});
    twice(size.image);
    out.insert(out.end(), {0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    EXPECT_EQ(static_cast<bool>(decodeImage(out, {.maxSourcePixels = 1'000'000})), size.decoded);
  }
  // Blocks that do not hold together before the first image: no picture.
  auto cut = gif(1);
  cut.resize(30);
  EXPECT_FALSE(decodeImage(cut));
}

// A zlib stream of `zeros` zero bytes in a few bytes: one literal, then
// matches of 258 bytes a distance of one back, in a block of fixed codes.
std::vector<uint8_t> zlibOfZeros(std::size_t matches) {
  std::vector<uint8_t> out = {0x78, 0x01};
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {  // least significant bit first
    for (int i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1) << count;
      if (++count == 8) out.push_back(static_cast<uint8_t>(bits)), bits = 0, count = 0;
    }
  };
  auto code = [&](uint32_t value, int n) {  // a Huffman code: most significant bit first
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1, 1);
  };
  put(1, 1);      // the last block
  put(1, 2);      // of fixed codes
  code(0x30, 8);  // a literal 0
  for (std::size_t i = 0; i < matches; ++i) {
    code(0xC5, 8);  // a length of 258
    code(0, 5);     // a distance of 1
  }
  code(0, 7);  // the end of the block
  if (count > 0) out.push_back(static_cast<uint8_t>(bits));
  const uint32_t a = 1, b = static_cast<uint32_t>((1 + 258 * matches) % 65521);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(((b << 16 | a) >> shift) & 0xFF));
  return out;
}

// A PNG with `chunks` compressed text chunks of 4 MB each after its header.
std::vector<uint8_t> pngWithTextChunks(const std::vector<uint8_t>& png, int chunks) {
  std::vector<uint8_t> data = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const auto z = zlibOfZeros(16'256);
  data.insert(data.end(), z.begin(), z.end());
  std::vector<uint8_t> chunk;
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>((data.size() >> shift) & 0xFF));
  chunk.insert(chunk.end(), {'z', 'T', 'X', 't'});
  chunk.insert(chunk.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 4; i < chunk.size(); ++i) {
    crc ^= chunk[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  crc ^= 0xFFFFFFFF;
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>((crc >> shift) & 0xFF));
  std::vector<uint8_t> out(png.begin(), png.begin() + 33);  // the signature and the header
  for (int i = 0; i < chunks; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A favicon's compressed text chunks, each inflated and copied by the PNG
// loader (a one-pixel picture of 40 of them took 617 MB), never reach it:
// eight times the chunks cost about what the picture alone does.
TEST(ImageCodec, APngsTextChunksNeverReachTheLoader) {
  const auto pixel = pngOf(1, 1, 0xFF336699);
  const auto few = pngWithTextChunks(pixel, 2), many = pngWithTextChunks(pixel, 16);
  auto decoding = [](const std::vector<uint8_t>& bytes) {
    return [&bytes] {
      auto bitmap = decodeImage(bytes);
      ASSERT_TRUE(bitmap);
      EXPECT_EQ(bitmap->pixel(0, 0), 0xFF336699u);
    };
  };
  const auto times = testing_support::fastest_in_turns(decoding(few), decoding(many), 3);
  EXPECT_LT(times.ratio(), 3) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

// An icon file's directory is cut to a few entries before the loader, which
// keeps it in a sorted list (65,535 entries took 20 s): sixteen times the
// entries cost no more than reading sixteen times the bytes.
TEST(ImageCodec, AnIconsDirectoryIsCutBeforeTheLoader) {
  std::ifstream in(std::string(UI_TEST_DATA) + "/favicon.ico", std::ios::binary);
  const std::vector<uint8_t> ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(ico.size(), 22u);
  const uint32_t size = ico[14] | ico[15] << 8 | ico[16] << 16 | static_cast<uint32_t>(ico[17]) << 24;
  const uint32_t offset = ico[18] | ico[19] << 8 | ico[20] << 16 | static_cast<uint32_t>(ico[21]) << 24;
  ASSERT_LE(std::size_t{offset} + size, ico.size());
  auto entries = [&](uint32_t count) {
    std::vector<uint8_t> out = {0, 0, 1, 0, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
    const uint32_t at = 6 + 16 * count;
    for (uint32_t i = 0; i < count; ++i) {
      out.insert(out.end(), ico.begin() + 6, ico.begin() + 18);
      // After a few entries of the picture's own size, sizes of every kind,
      // which the loader sorts.
      if (i >= 64) {
        out[out.size() - 12] = static_cast<uint8_t>(i * 7 % 251 + 1);
        out[out.size() - 11] = static_cast<uint8_t>(i * 13 % 241 + 1);
      }
      for (int shift : {0, 8, 16, 24}) out.push_back(static_cast<uint8_t>((at >> shift) & 0xFF));
    }
    out.insert(out.end(), ico.begin() + offset, ico.begin() + offset + size);
    return out;
  };
  const auto few = entries(2'048), many = entries(32'768);
  ASSERT_TRUE(decodeImage(entries(1)));
  auto decoding = [](const std::vector<uint8_t>& bytes) { return [&bytes] { EXPECT_TRUE(decodeImage(bytes)); }; };
  // Sixteen times the bytes are read once; the loader's list took 475 times
  // as long (31 ms, then 15 s).
  const auto times = testing_support::fastest_in_turns(decoding(few), decoding(many), 3);
  EXPECT_LT(times.ratio(), 40) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

TEST(BoxBlur, SpreadsAnEdgeSymmetricallyAndKeepsTheTotal) {
  const int w = 41, h = 1;
  std::vector<unsigned char> px(w, 0);
  px[20] = 255;
  std::vector<unsigned char> wide(static_cast<size_t>(w) * 41, 0);
  wide[20 * 41 + 20] = 255;
  boxBlurAlpha(wide.data(), 41, 41, 41, 3);
  EXPECT_LT(wide[20 * 41 + 20], 255);
  EXPECT_EQ(wide[20 * 41 + 17], wide[20 * 41 + 23]);
  EXPECT_EQ(wide[17 * 41 + 20], wide[23 * 41 + 20]);
  EXPECT_EQ(wide[0], 0);
  boxBlurAlpha(px.data(), w, h, w, 0.1);  // too small to do anything
  EXPECT_EQ(px[20], 255);
}

}  // namespace
}  // namespace ui
