#pragma once

#include <string>

#include "platform/ui/controls/text_field.hpp"

namespace ui {

// What a secure field shows for `text`: one bullet per character.
std::string secureBullets(const std::string& text);

class SecureTextField : public TextField {
 public:
  using TextField::TextField;
  std::string className() const override { return "SecureTextField"; }
  bool isSecure() const override { return true; }
};

}  // namespace ui
