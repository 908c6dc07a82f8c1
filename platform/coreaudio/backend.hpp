#pragma once
// What a back end gives the HAL layer: the devices, the defaults, faults to
// inject, and capture streams that deliver device cycles. The HAL layer keeps
// the property rules, the listeners and the output unit's state for every
// back end alike.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreaudio/types.hpp"

namespace coreaudio {

struct DeviceInfo {
  AudioDeviceID id = 0;
  std::optional<std::string> name;
  std::uint32_t transportType = 0;
  std::vector<std::uint32_t> inputChannels;   // per input stream buffer
  std::vector<std::uint32_t> outputChannels;  // per output stream buffer
  AudioStreamBasicDescription inputFormat;    // what the unit reads on its input side
  std::uint32_t cycleFrames = 512;
};

// One device cycle: interleaved float samples of every input channel.
struct Cycle {
  const float* samples = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  std::uint64_t hostTime = 0;
  double sampleTime = 0;
};

// Capturing while it exists. Its destruction stops the cycles and waits for
// one in progress, unless it runs inside that cycle.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual std::vector<DeviceInfo> devices() = 0;
  virtual AudioDeviceID defaultDevice(bool input) = 0;
  // The status an injected fault gives the named call, or noErr.
  virtual OSStatus fault(std::string_view call) { return noErr; }
  virtual OSStatus openCapture(const DeviceInfo& device, std::function<void(const Cycle&)> onCycle,
                               std::unique_ptr<CaptureStream>& stream) = 0;
};

// Selects the back end; only before the HAL's first use. Without it the first
// use selects PulseAudio.
bool useBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> makePulseBackend();

// Back ends report a changed property of the system object here; listeners
// hear of it on the notification thread.
void notifyPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector);
// Returns once every change reported so far has reached its listeners.
void waitForPropertyNotifications();

}  // namespace coreaudio
