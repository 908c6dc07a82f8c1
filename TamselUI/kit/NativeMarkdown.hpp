#pragma once
// Short markdown (the chat exchange of a tab preview) as attributed text for a
// small native view. No block layout: each line has its few block markers
// rewritten into plain characters, its inline syntax styled in two small
// fonts and one colour. Images are dropped; links keep their text only.

#include <string_view>

#include "platform/ui/text.hpp"

namespace tamsel_ui {

namespace NativeMarkdown {

ui::AttributedString render(std::string_view text);

}  // namespace NativeMarkdown

}  // namespace tamsel_ui
