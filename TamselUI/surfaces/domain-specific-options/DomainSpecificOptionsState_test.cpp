#include "TamselUI/surfaces/domain-specific-options/DomainSpecificOptionsState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePermissionKinds.hpp"

namespace tamsel_ui {
namespace {

TEST(PermissionKinds, LabelsAndIcons) {
  struct Case {
    const char* kind;
    const char* label;
    const char* icon;
  } cases[] = {
      {"camera", "Camera", "camera"},
      {"clipboard-read", "Read clipboard", "clipboard"},
      {"clipboard-sanitized-write", "Write clipboard", "clipboard"},
      {"display-capture", "Screen recording", "screen-share"},
      {"media", "Screen recording", "device-desktop"},
      {"pointerLock", "Mouse lock", "mouse"},
      {"openExternal", "External links", "external-link"},  // without the colon it is a table kind
      {"openExternal:mailto", "Open mailto links", "external-link"},
      {"openExternal:", "Open  links", "external-link"},
      {"fullscreen", "fullscreen", "maximize"},  // icon only: the label falls back
      {"midi", "midi", "plug"},
      {"screen", "screen", "screen-share"},
      {"Camera", "Camera", "globe"},  // keys match case-sensitively
      {"window_placement-x", "window placement x", "globe"},
      {"", "", "globe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nativePermissionLabel(c.kind), c.label) << c.kind;
    EXPECT_EQ(nativePermissionIcon(c.kind), c.icon) << c.kind;
  }
}

TEST(PermissionKinds, EveryIconIsInTheIconSet) {
  for (const char* kind : {"microphone",
                           "camera",
                           "notifications",
                           "clipboard-read",
                           "captured-surface-control",
                           "geolocation",
                           "idle-detection",
                           "local-fonts",
                           "local-network",
                           "mediaKeySystem",
                           "midiSysex",
                           "nfc",
                           "payment-handler",
                           "pointerLock",
                           "keyboardLock",
                           "openExternal",
                           "speaker-selection",
                           "storage-access",
                           "web-printing",
                           "window-management",
                           "fileSystem",
                           "media",
                           "bluetooth",
                           "hid",
                           "usb",
                           "fullscreen",
                           "unknown-kind"}) {
    EXPECT_TRUE(NativeIcons::image(nativePermissionIcon(kind))) << kind;
  }
}

}  // namespace
}  // namespace tamsel_ui
