#pragma once
// Text as data: fonts, paragraph styles and attributed strings. Laying out
// and measuring them is the drawing side's job (text_layout.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"

namespace ui {

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

struct Font {
  std::string family = "DejaVu Sans";  // the system font here
  double size = 13;
  FontWeight weight = FontWeight::regular;
  bool italic = false;
  bool monospaced = false;
  // Digits of equal width; DejaVu Sans draws its digits that way already, so
  // only the flag records the request.
  bool monospacedDigits = false;

  static Font systemFont(double size, FontWeight weight = FontWeight::regular);
  static Font monospacedSystemFont(double size, FontWeight weight = FontWeight::regular);
  static Font monospacedDigitSystemFont(double size, FontWeight weight = FontWeight::regular);
  Font withItalic() const {
    Font f = *this;
    f.italic = true;
    return f;
  }
  bool operator==(const Font&) const = default;
};

enum class TextAlignment { left, right, center, justified, natural };
enum class LineBreakMode { wordWrapping, charWrapping, clipping, truncatingHead, truncatingTail, truncatingMiddle };

struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::natural;
  LineBreakMode lineBreakMode = LineBreakMode::wordWrapping;
  double lineSpacing = 0;
  double minimumLineHeight = 0;  // 0: none
  double maximumLineHeight = 0;  // 0: none
  bool operator==(const ParagraphStyle&) const = default;
};

struct TextAttributes {
  std::optional<Font> font{};
  std::optional<Color> foregroundColor{};
  std::optional<ParagraphStyle> paragraphStyle{};
  bool strikethrough = false;
  bool underline = false;
};

// Text in runs that each carry their attributes. Ranges here count UTF-8 bytes.
class AttributedString {
 public:
  struct Run {
    std::string text;
    TextAttributes attributes;
  };

  AttributedString() = default;
  explicit AttributedString(std::string text, TextAttributes attributes = {}) {
    append(std::move(text), std::move(attributes));
  }

  void append(std::string text, TextAttributes attributes = {});
  void append(const AttributedString& other);
  // Sets a paragraph style on every run.
  void setParagraphStyle(const ParagraphStyle& style);
  const std::vector<Run>& runs() const { return runs_; }
  std::vector<Run>& runs() { return runs_; }
  std::string string() const;
  bool empty() const { return string().empty(); }

 private:
  std::vector<Run> runs_;
};

}  // namespace ui

namespace ui {

// One piece of a line read as inline markdown, with the styles it carries.
struct InlineMarkdownRun {
  std::string text;
  bool emphasized = false;
  bool strong = false;
  bool code = false;
  bool strikethrough = false;
  bool operator==(const InlineMarkdownRun&) const = default;
};

// One line read as inline markdown only (CommonMark with strikethrough):
// nothing at its start makes it a block, its leading and trailing white space
// is kept, link and image targets are dropped for their text. Nothing when the
// line cannot be read as inline text (an HTML block or a link definition).
std::optional<std::vector<InlineMarkdownRun>> parseInlineMarkdown(std::string_view line);

}  // namespace ui
