#pragma once
// What a back end gives the HAL layer: the devices, the defaults, faults to
// inject, and capture streams that deliver device cycles. The HAL layer keeps
// the property rules, the listeners and the output unit's state for every
// back end alike.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// A process tap or an aggregate device, as a back end keeps it.
struct HalObject {
  enum class Kind { tap, aggregate };
  AudioObjectID id = kAudioObjectUnknown;
  Kind kind = Kind::tap;
  std::string name;
  std::string uid;
  std::vector<std::string> tapUIDs;  // an aggregate device's taps
  bool undeletable = false;          // a fault: destroying it fails
};

// Taps and aggregate devices that live as long as the process that made them.
class LocalObjects {
 public:
  explicit LocalObjects(AudioObjectID firstId) : nextId_(firstId) {}
  std::vector<HalObject> list() {
    std::lock_guard lock(mutex_);
    std::vector<HalObject> out;
    for (auto& [id, object] : objects_) out.push_back(object);
    return out;
  }
  OSStatus add(HalObject& object) {
    std::lock_guard lock(mutex_);
    object.id = nextId_++;
    objects_[object.id] = object;
    return noErr;
  }
  OSStatus remove(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(id);
    if (found == objects_.end()) return kAudioHardwareBadObjectError;
    if (found->second.undeletable) return kAudioHardwareIllegalOperationError;
    objects_.erase(found);
    return noErr;
  }

 private:
  std::mutex mutex_;
  AudioObjectID nextId_;
  std::map<AudioObjectID, HalObject> objects_;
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

  // Taps and aggregate devices: listed, added (the back end gives the id) and removed.
  virtual std::vector<HalObject> objects() = 0;
  virtual OSStatus addObject(HalObject& object) = 0;
  virtual OSStatus removeObject(AudioObjectID id) = 0;
  // What a tap delivers: its channels and rate (the HAL hands them out as
  // deinterleaved floats).
  virtual OSStatus tapFormat(const HalObject& tap, std::uint32_t& channels, double& sampleRate) = 0;
  // Cycles of the tap, interleaved like a device's.
  virtual OSStatus openTapCapture(const HalObject& tap, std::function<void(const Cycle&)> onCycle,
                                  std::unique_ptr<CaptureStream>& stream) = 0;
};

// Selects the back end; only before the HAL's first use. Without it the first
// use selects PulseAudio.
bool useBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> makePulseBackend();
// The back end serving this process (PulseAudio unless one was chosen).
Backend& activeBackend();

// Back ends report a changed property of the system object here; listeners
// hear of it on the notification thread.
void notifyPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector);
// Returns once every change reported so far has reached its listeners.
void waitForPropertyNotifications();

}  // namespace coreaudio
