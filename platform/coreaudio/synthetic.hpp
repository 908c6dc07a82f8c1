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

// What a microphone hears of the system audio: the tap's signal (its first
// channel) `delayMs` late, scaled by `gain`, plus seeded noise of amplitude
// `noise`, added to the device's own signal. Both run on the one virtual
// sample clock, so the echo in a microphone cycle is known exactly.
struct Echo {
  double delayMs = 0;
  double gain = 0;
  double noise = 0;
  std::uint64_t seed = 3;
};

struct Device {
  DeviceInfo info;
  Signal signal;
  std::optional<Echo> echo;
};

// What every process tap hears: the system's output mixed to `channels`.
struct Tap {
  Signal signal;
  std::uint32_t channels = 2;
  double sampleRate = 48000;
  std::uint32_t cycleFrames = 512;
};

struct Scenario {
  std::vector<Device> devices;
  AudioDeviceID defaultInput = kAudioObjectUnknown;
  AudioDeviceID defaultOutput = kAudioObjectUnknown;
  Tap tap;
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

// Where taps and aggregate devices are kept: a state file that every process
// naming it shares (locked while it is read or changed), so that a process
// that dies leaves its objects for the next one to find; empty (the default):
// this process's memory. Only before the first tap or aggregate device.
void setObjectRegistry(std::string path);
// An object as another process would leave it; answers its id.
AudioObjectID addObject(HalObject object);
std::vector<HalObject> objects();
// While paused, taps deliver no cycles (the system audio has stopped); the
// time passes all the same.
void setTapPaused(bool paused);

}  // namespace coreaudio::synthetic
