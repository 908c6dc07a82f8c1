#include "TamselUI/kit/NativePermissionKinds.hpp"

#include <algorithm>
#include <array>

namespace tamsel_ui {

namespace {

struct PermissionKind {
  std::string_view kind;
  std::string_view label;  // empty: the kind reads through the fallback
  std::string_view icon;
};

// Keys compare whole and case-sensitively: the host's names are exact.
constexpr std::array<PermissionKind, 37> kPermissionKinds{{
    {"microphone", "Microphone", "microphone"},
    {"camera", "Camera", "camera"},
    {"notifications", "Notifications", "bell"},
    {"clipboard-read", "Read clipboard", "clipboard"},
    {"clipboard-sanitized-write", "Write clipboard", "clipboard"},
    {"captured-surface-control", "Captured tab control", "screen-share"},
    {"display-capture", "Screen recording", "screen-share"},
    {"geolocation", "Location", "map-pin"},
    {"idle-detection", "Idle detection", "eye"},
    {"local-fonts", "Local fonts", "typography"},
    {"local-network-access", "Local network", "network"},
    {"local-network", "Local network", "network"},
    {"loopback-network", "Apps on device", "network"},
    {"mediaKeySystem", "Protected media", "shield-check"},
    {"midiSysex", "MIDI system", "plug"},
    {"nfc", "NFC", "nfc"},
    {"payment-handler", "Payment handler", "credit-card"},
    {"pointerLock", "Mouse lock", "mouse"},
    {"smart-card", "Smart cards", "credit-card"},
    {"keyboardLock", "Keyboard lock", "keyboard"},
    {"openExternal", "External links", "external-link"},
    {"speaker-selection", "Speaker selection", "speakerphone"},
    {"storage-access", "Storage access", "database"},
    {"top-level-storage-access", "Cross-site storage", "database"},
    {"web-printing", "Web printing", "printer"},
    {"window-management", "Window management", "layout-grid"},
    {"window-open", "Pop-ups", "external-link"},
    {"fileSystem", "File system", "files"},
    {"persistent-storage", "Persistent storage", "database"},
    {"media", "Screen recording", "device-desktop"},
    {"serial", "Serial ports", "plug"},
    {"bluetooth", "Bluetooth devices", "bluetooth"},
    {"hid", "HID devices", "keyboard"},
    {"usb", "USB devices", "plug"},
    {"screen", "", "screen-share"},
    {"fullscreen", "", "maximize"},
    {"midi", "", "plug"},
}};

constexpr std::string_view kOpenExternalPrefix = "openExternal:";

const PermissionKind* find(std::string_view kind) {
  auto it = std::find_if(kPermissionKinds.begin(), kPermissionKinds.end(),
                         [&](const PermissionKind& entry) { return entry.kind == kind; });
  return it == kPermissionKinds.end() ? nullptr : &*it;
}

}  // namespace

std::string nativePermissionLabel(std::string_view kind) {
  if (kind.starts_with(kOpenExternalPrefix)) {
    return "Open " + std::string(kind.substr(kOpenExternalPrefix.size())) + " links";
  }
  if (const auto* entry = find(kind); entry && !entry->label.empty()) return std::string(entry->label);
  std::string label(kind);
  std::replace(label.begin(), label.end(), '-', ' ');
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

std::string nativePermissionIcon(std::string_view kind) {
  if (kind.starts_with(kOpenExternalPrefix)) return "external-link";
  if (const auto* entry = find(kind)) return std::string(entry->icon);
  return "globe";
}

}  // namespace tamsel_ui
