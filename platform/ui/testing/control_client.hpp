#pragma once
// The test's end of a program's control channel (control_channel.hpp): one
// JSON command out and one JSON reply back per line, over the Unix socket
// the program serves in its test build.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace ui::test_driver {

class ControlClient {
 public:
  // Connects to `socketPath`, trying again while the program starts, for at
  // most `patience`.
  explicit ControlClient(const std::string& socketPath,
                         std::chrono::milliseconds patience = std::chrono::milliseconds(5000));
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The reply; {"ok": false, "error": ...} when the connection failed or
  // closed (the program ended).
  nlohmann::json send(const nlohmann::json& command);
  nlohmann::json advanceClock(double seconds) { return send({{"command", "advanceClock"}, {"seconds", seconds}}); }
  nlohmann::json windows() { return send({{"command", "windows"}}); }
  // A press and a release at a screen point (y up).
  void click(double x, double y);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace ui::test_driver
