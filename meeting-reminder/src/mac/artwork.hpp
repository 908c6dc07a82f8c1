#pragma once
// The card's small pictures, our own simple artwork: a logo for each known
// meeting provider (20 × 20 pixels for scale 1, 40 × 40 for larger scales)
// and the join button's microphone, a coverage mask (14 × 14 and 28 × 28).
// Each is a short table of shapes on a 20- or 14-unit grid, rasterised at
// both sizes on first use.

#include "meeting-reminder/src/card.hpp"
#include "platform/ui/image.hpp"

namespace meeting_reminder::artwork {

// None for `Other`, which has the drawn generic glyph instead.
ui::ImagePtr provider_logo(Provider provider);
// A template image: only its alpha counts.
ui::ImagePtr microphone_mask();

}  // namespace meeting_reminder::artwork
