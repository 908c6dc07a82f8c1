#include "platform/ui/controls/secure_text_field.hpp"

namespace ui {

std::string secureBullets(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) out += "\u2022";
  return out;
}

}  // namespace ui
