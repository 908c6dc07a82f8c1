#pragma once
// Captures what the machine plays: a process tap (the mono mixdown of every
// process's output), an aggregate device built on it, and an I/O procedure on
// that device whose cycles are copied and handed to the delegate on the
// delivery queue. Every start first destroys taps and aggregate devices left
// under our two names, by any process. Its lines go straight to the system
// log, without `Log`'s prefix or a level.

#include <cstdint>
#include <memory>
#include <optional>

#include "addons/soundtap/mac/base_system_listener.hpp"
#include "platform/coreaudio/tap.hpp"

namespace soundtap {

inline constexpr const char* kTapName = "tamsel audio tap";
inline constexpr const char* kAggregateDeviceName = "Tamsel Aggregate Device";

class SystemAudioListener final : public BaseSystemListener {
 public:
  ~SystemAudioListener() override;

  void initOnQueue(dispatch::SerialQueue* queue, int sampleRate) override;
  void startWithCompletion(const Completion& completion) override;
  void stop() override;

  const std::optional<coreaudio::AudioFormat>& recordingFormat() const { return recordingFormat_; }
  coreaudio::AudioObjectID tapID() const { return tamselTapID_; }
  coreaudio::AudioObjectID aggregateDeviceID() const { return tamselAggregateDeviceID_; }

  // The steps of a start.
  void clearTapAndAggregateDevice();
  coreaudio::AudioObjectID setupTap();
  coreaudio::AudioObjectID lookForExistingAudioDevice(coreaudio::AudioObjectPropertySelector list);
  coreaudio::AudioObjectID setupAggregateDeviceWithTapID(coreaudio::AudioObjectID tap);
  bool startAudioCapture(coreaudio::AudioObjectID tap, coreaudio::AudioObjectID device);
  void notifyDelegateWithError(const foundation::Error* error);

  // The I/O procedure's work, on the device's I/O thread.
  void onInputCycle(const coreaudio::AudioBufferList* input, const coreaudio::AudioTimeStamp* inputTime);

 private:
  coreaudio::AudioObjectID tamselTapID_ = 0;
  coreaudio::AudioObjectID tamselAggregateDeviceID_ = 0;
  coreaudio::AudioDeviceIOProcID audioProcId_ = nullptr;
  // Read by the I/O procedure; written only while no procedure is registered.
  std::optional<coreaudio::AudioFormat> recordingFormat_;
};

}  // namespace soundtap
