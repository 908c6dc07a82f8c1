#include "TamselUI/kit/NativeScreenshotSource.hpp"

#include <charconv>

#include "common/url/url.hpp"

namespace tamsel_ui {

std::string tabHoverVersionText(double value) {
  // Fixed notation: the shortest form picks exponents for large values, and
  // a millisecond timestamp must read as digits.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  std::string text(buffer, end);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> tabHoverScreenshotSource(const std::string& path, std::optional<double> updatedAt) {
  auto reference = url::parse_reference(path);
  if (!reference) return std::nullopt;
  if (updatedAt) url::append_query_item(*reference, "v", tabHoverVersionText(*updatedAt));
  return url::serialize(*reference);
}

}  // namespace tamsel_ui
