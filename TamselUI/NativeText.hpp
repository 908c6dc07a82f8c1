#pragma once
// Text comparison as the surfaces' records need it.

#include <string_view>

namespace tamsel_ui {

// True when the two UTF-8 texts are canonically equivalent Unicode: the same
// text in composed and decomposed form is equal. Bytes that are not valid
// UTF-8 compare as bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace tamsel_ui
