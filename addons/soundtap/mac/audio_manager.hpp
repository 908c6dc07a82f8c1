#pragma once
// The capture engine: one object per process. It owns the microphone capture
// (the HAL output unit with input enabled, its input callback and converter),
// the input device list and preferred device, the default-device listeners
// and what a device change does, and the serial processing queue through
// which every buffer reaches the delivery block that `AudioWrapper` installs.
//
// Threads: starts and stops arrive one at a time from the host's control
// queue; the delivery block, the device list and the preference from the
// JavaScript thread; cycles from the unit's I/O thread; device changes from
// the HAL's notification thread. Buffers are processed on the processing
// queue only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "addons/soundtap/mac/base_system_listener.hpp"
#include "addons/soundtap/mac/slice_pairer.hpp"
#include "platform/audio_processing/audio_processing.hpp"
#include "platform/coreaudio/converter.hpp"
#include "platform/coreaudio/format.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/host_time.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/foundation/error.hpp"

namespace soundtap {

using coreaudio::AudioDeviceID;
using coreaudio::AudioFormat;
using coreaudio::OSStatus;
using coreaudio::PcmBuffer;

struct InputDevice {
  AudioDeviceID id = 0;
  std::string name;
  bool isDefault = false;
  bool isBuiltIn = false;
  bool isAirPods = false;
};

// Values and extra keys of an event line, in the order they are given.
using EventValue = std::variant<std::string, std::int64_t, double, bool>;
using EventExtra = std::vector<std::pair<std::string, EventValue>>;

class AudioManager final : public AudioListenerDelegate {
 public:
  // (buffer in the target format, isSystem); called on the processing queue only.
  using AudioDataCallback = std::function<void(const std::shared_ptr<PcmBuffer>& buffer, bool isSystem)>;
  using StartCompletion = std::function<void(std::optional<foundation::Error>)>;

  static AudioManager& sharedInstance();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // Control queue. The completion is called exactly once, before this returns.
  void startCaptureWithCompletion(const StartCompletion& completion);
  foundation::Status startMicrophoneOnlyCapture();
  void stopCapture();
  foundation::Status startMicrophoneCapture();
  void stopMicrophoneCapture();

  // JavaScript thread.
  void setAudioDataCallback(AudioDataCallback callback);
  std::shared_ptr<const AudioDataCallback> audioDataCallback() const { return audioDataCallback_.load(); }
  // Returns once the work queued on the processing queue so far has run;
  // at once when called from that queue.
  void drainProcessingQueue();
  std::vector<InputDevice> listInputDevices();
  void setPreferredInputDevice(AudioDeviceID device);
  AudioDeviceID getPreferredInputDevice() const { return preferredInputDeviceId_.load(); }

  const AudioFormat& targetFormat() const { return targetFormat_; }
  dispatch::SerialQueue& processingQueue() { return processingQueue_; }
  bool isCapturingMicrophone() const { return isCapturingMicrophone_.load(); }
  bool isCapturingSystemAudio() const { return isCapturingSystemAudio_.load(); }

  // The processing stage: the queue, the generation guard, the reset; the
  // pairing itself is the pairer's.
  void processInputBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t startTime, bool fromMicrophone);
  bool shouldProcessQueuedBufferFromMicrophone(bool fromMicrophone, std::uint64_t captureGeneration) const;
  void invalidateQueuedAudioProcessing() { ++captureGeneration_; }
  std::uint64_t captureGeneration() const { return captureGeneration_.load(); }
  void resetPairingStateAwaitingSystemAudio(bool awaiting);
  // Read on the processing queue only.
  const SlicePairer& pairer() const { return pairer_; }

  // The system listener's delegate: buffers on the processing queue, errors on the main queue.
  void gotSystemPCMAudioBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t timestamp) override;
  void gotPCMAudioBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t time) override;
  void audioError(const foundation::Error& error) override;
  void logThis(const std::string& text) override;

  // The unit's I/O thread, through the input callback.
  OSStatus onDataIsAvailable(coreaudio::AudioUnitRenderActionFlags* flags, const coreaudio::AudioTimeStamp* timeStamp,
                             std::uint32_t busNumber, std::uint32_t numberOfFrames);
  // The HAL's notification thread.
  void defaultInputDeviceDidChange(AudioDeviceID device);
  void defaultOutputDeviceDidChange(AudioDeviceID device);

  // Logging helpers: "event: {key = value; ...}" through Log.
  void logEvent(std::string_view event, std::string_view level, const EventExtra* extra);
  void logError(const foundation::Error* error, std::string_view event, const char* reason);
  static std::optional<foundation::Error> errorFromStatus(OSStatus status, const char* label);

 private:
  AudioManager();

  foundation::Status initializeMicrophoneCapture();
  foundation::Status applyMicrophoneClientFormatForDeviceFormat(const coreaudio::AudioStreamBasicDescription& device);
  void disposeMicrophoneUnit();
  void handleError(OSStatus status);
  AudioDeviceID resolveCaptureInputDevice();
  void RegisterDeviceChangeListener();
  void deregisterDeviceChangeListener();
  void startSystemCapture(const StartCompletion& completion);
  void stopSystemAudioCapture();

  std::atomic<bool> deviceListenerIsActive_{false};
  std::mutex audioUnitLock_;
  std::unique_ptr<coreaudio::AudioConverter> sampleRateConverter_;  // I/O thread, or while the unit is stopped
  AudioFormat targetFormat_;
  SlicePairer pairer_;  // processing queue, but for stopSynchronizing
  std::atomic<std::uint64_t> captureGeneration_{0};
  std::atomic<bool> isCapturingMicrophone_{false};
  std::atomic<bool> isCapturingSystemAudio_{false};
  std::atomic<bool> audioUnitInitialized_{false};
  std::atomic<AudioDeviceID> preferredInputDeviceId_{0};
  coreaudio::TimebaseInfo machTimebaseInfo_;
  dispatch::SerialQueue processingQueue_;
  std::atomic<coreaudio::AudioUnit> microphoneOutputUnit_{nullptr};
  std::atomic<std::shared_ptr<const AudioDataCallback>> audioDataCallback_;
  coreaudio::AudioStreamBasicDescription format_;  // the device format reduced to one channel, for log lines
  coreaudio::AudioStreamBasicDescription microphoneInputStreamDescription_;
  bool didLogConvertError_ = false;                          // processing queue
  std::shared_ptr<BaseSystemListener> systemAudioListener_;  // control queue
};

}  // namespace soundtap
