#pragma once
// Text layout and measurement with Pango. Fonts come only from Debian's
// DejaVu set, through a fontconfig configuration of our own, at 72 dpi (one
// point is one pixel at scale 1), without hinting: the same text measures and
// draws the same on every machine.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/text.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace ui {

struct TextLayoutOptions {
  double width = 0;              // 0: unlimited (one line per paragraph, nothing wraps)
  int maximumNumberOfLines = 0;  // 0: no limit
  // 0: no limit. Lines that start at or below it cannot show: the text after
  // the last line that starts above it is not laid out, and the layout's size,
  // line count and drawing hold only the lines above it.
  double maximumHeight = 0;
  // 0: no limit. Without a width to wrap at, a measure that needs no more
  // than this: once every line that can show reaches it, the rest of the
  // text is not laid out, and the size is at most this wide.
  double maximumWidth = 0;
  // When unset, the first run's paragraph style decides (else word wrapping, natural).
  std::optional<LineBreakMode> lineBreakMode{};
  std::optional<TextAlignment> alignment{};
};

// Throws std::system_error (std::errc::resource_unavailable_try_again) when
// the text needs a font Pango has not met here and there is no room for the
// threads Pango starts to meet it (a per-user process limit).
class TextLayout {
 public:
  TextLayout(const AttributedString& text, const TextLayoutOptions& options = {});
  TextLayout(std::string text, const Font& font, const Color& color, const TextLayoutOptions& options = {});
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  // The laid-out text's extent: width of the widest line (or the layout
  // width when one was given and the text is aligned in it), height of all lines.
  Size size() const;
  // Width of the widest line as laid out.
  double usedWidth() const;
  int lineCount() const;
  bool isEllipsized() const;
  // Distance from the layout's top to its first line's baseline.
  double baseline() const;
  // Draws with the layout's top left at the current origin of `cr` (y down).
  void drawAtOrigin(cairo_t* cr, double alpha = 1) const;

 private:
  struct Setup;
  // A run of whole paragraphs laid out on its own: Pango's work for each
  // paragraph grows with the text before it in the same layout.
  struct Piece {
    PangoLayout* layout = nullptr;
    int top = 0;  // Pango units below the first piece's top
    // Lines that show; the ones after them are only there so that the cut
    // before the rest of the text cannot change what shows.
    int shownLines = 0;
    // How far below its top a line may start and still show (0: no limit).
    double heightLimit = 0;
  };
  void build(const AttributedString& text, const TextLayoutOptions& options);
  PangoLayout* layOut(const AttributedString& text, std::size_t begin, std::size_t end, const Setup& setup) const;
  bool holdsAllThatShows(std::string_view all, std::size_t begin, std::size_t cut, const Piece& piece) const;
  static int countShownLines(PangoLayout* layout, double heightLimit);
  // The logical extent of a piece's lines that show, in Pango units from its top.
  static void shownExtent(const Piece& piece, int& x, int& y, int& width, int& height);
  std::vector<Piece> pieces_;
  double width_ = 0;
  double alignOffset_ = 0;
  double maximumHeight_ = 0;
  double maximumWidth_ = 0;
  bool clipping_ = false;
};

// The start, in UTF-16 code units, of the composed character sequence (an
// extended grapheme cluster: a base with its combining marks, a surrogate
// pair, an emoji sequence) that holds the unit at `index`; `index` itself
// when it is at or past the end.
std::size_t composedCharacterStart(std::u16string_view text, std::size_t index);

// A font's ascent and descent in points (both positive), as Pango measures them.
struct FontMetrics {
  double ascent = 0;
  double descent = 0;
};
// Throws as TextLayout's constructor does.
FontMetrics fontMetrics(const Font& font);

// The size of a text's bounding box for a width (0: unlimited).
Size measureText(const AttributedString& text, double width = 0);
Size measureText(const std::string& text, const Font& font, double width = 0);

// The class the layout's bidirectional algorithm gives a character
// (Unicode's Bidi_Class), which decides where it goes in a line that mixes
// directions.
enum class BidiClass {
  leftToRight,         // L
  rightToLeft,         // R
  arabicLetter,        // AL
  europeanNumber,      // EN
  europeanSeparator,   // ES
  europeanTerminator,  // ET
  arabicNumber,        // AN
  commonSeparator,     // CS
  nonspacingMark,      // NSM
  boundaryNeutral,     // BN
  separator,           // B, S
  whitespace,          // WS
  otherNeutral,        // ON
  explicitFormatting,  // embeddings, overrides, isolates and their ends
};
BidiClass bidiClass(char32_t c);

}  // namespace ui
