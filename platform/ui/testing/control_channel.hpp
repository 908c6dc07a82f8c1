#pragma once
// The control channel of a program's test build: the test driver's commands
// (driver_commands.hpp) served over a Unix socket at a path the test names,
// one JSON command and one JSON reply per line. Never built into a
// release program.
//
// Commands, each an object with "command":
//   applicationExists                 -> {"exists": bool}, answered at once
//                                        without making the application object
//   movePointer / press / release {x, y}
//   scroll {x, y, dx, dy, phase, momentumPhase, natural, time}
//   setScreens {screens: [{frame, visibleFrame, scale}]}
//   advanceClock {seconds}            moves the test clock (timers and wall time)
//   windows                           -> {windows: [...], activationPolicy}
//   renderWindow {index, path, scale} -> {written: bool}, a PNG of windows[index]
// Every reply has "ok": true, or "ok": false and "error". All but the
// first run as tasks on the main queue, so they wait while the program's
// main thread does not drive it. Only the pointer, scroll, window and
// render commands make the application object; a program that has none
// keeps it that way through setScreens and advanceClock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.hpp"
#include "platform/ui/window.hpp"

namespace ui::test_driver {

class ControlChannel {
 public:
  using Extras = std::function<void(const Window&, nlohmann::json&)>;

  // Installs the test clock on the main queue (it starts now and moves only
  // with advanceClock) and serves `socketPath` from a thread of its own.
  // Throws std::system_error when the socket cannot be made.
  ControlChannel(const std::string& socketPath, Extras extras = {});
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // The wall clock in milliseconds since the epoch that the test clock gives:
  // the real time at start plus every step since.
  std::int64_t nowMs() const;

 private:
  void serve();
  void converse(int fd);
  nlohmann::json answer(const nlohmann::json& command);

  std::shared_ptr<dispatch::ManualClock> clock_;
  double clockOrigin_;
  std::int64_t wallOriginMs_;
  Extras extras_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace ui::test_driver
