#pragma once
// The synthetic back end, for tests: devices without sound hardware. Each
// device plays a signal (a sine, seeded noise, silence or a WAV file) in
// cycles of its own size, on a virtual clock that only `advance` moves; the
// cycles are delivered on the thread that advances. Faults can be injected
// per call, and the defaults changed on demand (listeners hear of it on the
// notification thread, as from the real HAL).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/backend.hpp"

namespace coreaudio::synthetic {

struct Signal {
  enum class Kind { silence, sine, noise, wav };
  Kind kind = Kind::silence;
  double frequency = 1000;  // sine
  double amplitude = 0.5;   // sine and noise, of full scale
  std::uint64_t seed = 1;   // noise
  std::string path;         // wav: 16-bit integer or 32-bit float PCM, played in a loop
};

struct Device {
  DeviceInfo info;
  Signal signal;
};

struct Scenario {
  std::vector<Device> devices;
  AudioDeviceID defaultInput = kAudioObjectUnknown;
  AudioDeviceID defaultOutput = kAudioObjectUnknown;
};

// Selects the synthetic back end for this process. False when the HAL is
// already served by another.
bool install();
// Replaces the devices and defaults; running captures keep what they had. A
// default that changes is announced to listeners. Answers why a scenario
// cannot be loaded (an unreadable WAV file), or nothing.
std::optional<std::string> load(const Scenario& scenario);
// Moves the virtual clock and delivers every cycle that ends by then.
void advance(double milliseconds);
std::uint64_t nowNanos();
void setDefaultDevice(bool input, AudioDeviceID device);
// The named call answers `status` (for "AudioComponentFindNext": finds
// nothing) the next `times` times, or always when `times` is negative.
void fail(const std::string& call, OSStatus status, int times = -1);
void clearFaults();

}  // namespace coreaudio::synthetic
