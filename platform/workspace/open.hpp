#pragma once
// Opening URLs, as the shared workspace does: with a given application (its
// bundle's executable started with the URL), or with the system's handler
// for the URL's scheme (`xdg-open` here).

#include <functional>
#include <string>

#include "common/error/error.hpp"
#include "platform/workspace/bundle.hpp"

namespace workspace {

// Starts the application's executable (Info.plist's CFBundleExecutable in
// "Contents/MacOS") with `url` as its only argument, detached, without a
// shell. Fails when the bundle names no executable or it cannot start.
common::Status openURLWithApplication(const std::string& url, const Bundle& application);

// Starts the application's executable with no argument, detached, without
// a shell, as opening an application does. Fails when the bundle names no
// executable or it cannot start.
common::Status openApplication(const Bundle& application);

// Hands `url` to the system's handler for its scheme: `xdg-open`, started
// detached when it is installed. Fails when it is not, or cannot start.
common::Status openURL(const std::string& url);

// Test builds only: system opens go to `opener` instead (none: back to
// `xdg-open`), so a test can record them without a desktop.
using SystemOpener = std::function<common::Status(const std::string& url)>;
void replaceSystemOpener(SystemOpener opener);

}  // namespace workspace
