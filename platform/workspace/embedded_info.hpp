#pragma once
// The information property list of a program that ships as one executable
// rather than a bundle (the update apps): the list lives in the section
// ".tamsel_info_plist" of the executable. An accessory application (no Dock
// icon, no menu bar) of version 1.0.0 for macOS 12 and later, as both update
// apps are; only the identifier and the name differ.
//
//   TAMSEL_EMBEDDED_INFO_PLIST("com.velmora.update-progress", "Tamsel Update");
//
// at namespace scope, once per program.

#define TAMSEL_EMBEDDED_INFO_PLIST(identifier, name)                                        \
  [[gnu::used, gnu::section(".tamsel_info_plist")]] const char kTamselEmbeddedInfoPlist[] = \
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                        \
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "                             \
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"                               \
      "<plist version=\"1.0\">\n"                                                           \
      "<dict>\n"                                                                            \
      "  <key>CFBundleIdentifier</key><string>" identifier                                  \
      "</string>\n"                                                                         \
      "  <key>CFBundleName</key><string>" name                                              \
      "</string>\n"                                                                         \
      "  <key>CFBundleShortVersionString</key><string>1.0.0</string>\n"                     \
      "  <key>CFBundleVersion</key><string>1.0.0</string>\n"                                \
      "  <key>LSMinimumSystemVersion</key><string>12.0</string>\n"                          \
      "  <key>LSUIElement</key><true/>\n"                                                   \
      "</dict>\n"                                                                           \
      "</plist>\n"
