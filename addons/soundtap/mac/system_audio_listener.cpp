#include "addons/soundtap/mac/system_audio_listener.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/id/uuid.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/foundation/version.hpp"
#include "platform/syslog/system_log.hpp"

namespace soundtap {

using namespace coreaudio;

namespace {

constexpr int kMaxLeftoverIterations = 20;
constexpr const char* kAppDomain = "com.tamsel.app";

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

OSStatus staticAudioInputProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inputData,
                              const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                              void* clientData) {
  if (clientData) static_cast<SystemAudioListener*>(clientData)->onInputCycle(inputData, inputTime);
  return noErr;
}

// One destroy loop of the clean-up: at most 20 attempts, since an object that
// cannot be destroyed is found again on every pass. Answers the attempts.
template <typename Destroy>
int destroyLeftovers(SystemAudioListener& listener, AudioObjectPropertySelector list, const char* what,
                     Destroy destroy) {
  int attempts = 0;
  while (attempts < kMaxLeftoverIterations) {
    AudioObjectID found = listener.lookForExistingAudioDevice(list);
    if (found == 0) break;
    system_log::writef("SystemAudioListener Info: Destroying existing %s ID: %u", what, found);
    ++attempts;
    if (OSStatus status = destroy(found))
      system_log::writef(
          "SystemAudioListener Error: Failed to destroy %s %u with status %d. Attempting to continue cleanup.", what,
          found, status);
  }
  return attempts;
}

// One object of the teardown, with its lines; the status is logged, and the
// identifier cleared whatever it says.
void destroyOwned(AudioObjectID& id, OSStatus (*destroy)(AudioObjectID), const char* what, const char* call,
                  const char* subject, const char* noneLine) {
  if (id == 0) {
    system_log::writef("SystemAudioListener Info: %s", noneLine);
    return;
  }
  system_log::writef("SystemAudioListener Info: Destroying %s with ID: %u", what, id);
  OSStatus status = destroy(id);
  system_log::writef("SystemAudioListener Info: %s result: %d", call, status);
  id = 0;
  system_log::writef("SystemAudioListener Info: %s ID reset to unknown", subject);
}

}  // namespace

SystemAudioListener::~SystemAudioListener() {
  system_log::write("SystemAudioListener Info: Deallocating");
  stop();
  setDelegate(nullptr);
}

void SystemAudioListener::initOnQueue(dispatch::SerialQueue* queue, int) { setAudioBufferQueue(queue); }

void SystemAudioListener::startWithCompletion(const Completion& completion) {
  auto complete = [&](std::optional<foundation::Error> error) {
    if (completion) completion(std::move(error));
  };
  listenerStatus_ = 0;
  audioBuffersReceived_ = 0;
  clearTapAndAggregateDevice();

  system_log::write("SystemAudioListener Info: Setting up audio tap...");
  tamselTapID_ = setupTap();
  if (tamselTapID_ == 0) {
    system_log::write("SystemAudioListener Error: Failed to setup audio tap.");
    listenerStatus_ = 1;
    return complete(foundation::Error::withDescription(kAppDomain, 201, "Failed to create audio tap."));
  }
  system_log::writef("SystemAudioListener Info: Audio tap setup successful (ID: %u)", tamselTapID_);
  tamselAggregateDeviceID_ = lookForExistingAudioDevice(kAudioHardwarePropertyDevices);
  if (tamselAggregateDeviceID_ != 0) {
    system_log::write("Destroying existing aggregate");
    AudioHardwareDestroyAggregateDevice(tamselAggregateDeviceID_);
  }

  system_log::write("SystemAudioListener Info: Setting up aggregate device...");
  tamselAggregateDeviceID_ = setupAggregateDeviceWithTapID(tamselTapID_);
  if (tamselAggregateDeviceID_ == 0) {
    system_log::write("SystemAudioListener Error: Failed to setup aggregate device.");
    listenerStatus_ = 1;
    AudioHardwareDestroyProcessTap(tamselTapID_);
    tamselTapID_ = 0;
    return complete(foundation::Error::withDescription(kAppDomain, 202, "Failed to create aggregate device."));
  }

  system_log::writef("SystemAudioListener Info: Aggregate device setup successful (ID: %u)", tamselAggregateDeviceID_);
  system_log::write("SystemAudioListener Info: Starting audio capture...");
  if (!startAudioCapture(tamselTapID_, tamselAggregateDeviceID_)) {
    system_log::write("SystemAudioListener Error: Failed to start audio capture.");
    listenerStatus_ = 1;
    stop();
    return complete(foundation::Error::withDescription(kAppDomain, 203, "Failed to start audio capture stream."));
  }
  system_log::write("SystemAudioListener Info: Audio capture started successfully.");
  listenerStatus_ = 2;
  isCapturingAudio_ = true;
  complete(std::nullopt);
}

void SystemAudioListener::clearTapAndAggregateDevice() {
  system_log::write("SystemAudioListener Info: Clearing existing Tamsel audio devices...");
  int tapAttempts =
      destroyLeftovers(*this, kAudioHardwarePropertyTapList, "tap device", AudioHardwareDestroyProcessTap);
  tamselTapID_ = 0;
  int deviceAttempts =
      destroyLeftovers(*this, kAudioHardwarePropertyDevices, "aggregate device", AudioHardwareDestroyAggregateDevice);
  tamselAggregateDeviceID_ = 0;
  if (tapAttempts == kMaxLeftoverIterations)
    system_log::writef(
        "SystemAudioListener Warning: Hit maximum iterations (%d) while clearing tap devices. There might be "
        "leftover devices.",
        kMaxLeftoverIterations);
  if (deviceAttempts == kMaxLeftoverIterations)
    system_log::writef(
        "SystemAudioListener Warning: Hit maximum iterations (%d) while clearing aggregate devices. There might be "
        "leftover devices.",
        kMaxLeftoverIterations);
  system_log::write("SystemAudioListener Info: Finished clearing existing Tamsel audio devices.");
}

AudioObjectID SystemAudioListener::lookForExistingAudioDevice(AudioObjectPropertySelector list) {
  auto address = globalAddress(list);
  std::uint32_t size = 0;
  if (OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size)) {
    system_log::writef("[ERROR] Could not get data size for property (selector=0x%x), status=%d", list, status);
    return 0;
  }
  void* memory = std::malloc(size ? size : 1);
  if (!memory) {
    system_log::writef("[ERROR] Could not allocate memory for device array (size=%u)", size);
    return 0;
  }
  AudioObjectID result = 0;
  if (OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, memory)) {
    system_log::writef("[ERROR] Could not get audio devices, status=%d", status);
  } else {
    auto nameAddress = globalAddress(kAudioObjectPropertyName);
    for (std::uint32_t i = 0; i < size / sizeof(AudioObjectID); ++i) {
      AudioObjectID id;
      std::memcpy(&id, static_cast<const char*>(memory) + i * sizeof id, sizeof id);
      std::string name;
      if (AudioObjectGetPropertyString(id, &nameAddress, &name) != noErr) continue;
      if (name == kAggregateDeviceName || name == kTapName) {
        system_log::writef("SystemAudioListener Info: Found device: %s", name.c_str());
        result = id;
      }
    }
  }
  std::free(memory);
  return result;
}

AudioObjectID SystemAudioListener::setupTap() {
  if (!foundation::isOperatingSystemAtLeastVersion({14, 3, 0})) {
    system_log::write("SystemAudioListener Error: Skipping tap creation OS version < 14.3");
    return 0;
  }
  auto description = CATapDescription::monoGlobalTapButExcludeProcesses({});
  description.setName(kTapName);
  description.setMuteBehavior(CATapUnmuted);
  description.setPrivate(false);
  AudioObjectID tap = 0;
  if (OSStatus status = AudioHardwareCreateProcessTap(&description, &tap)) {
    system_log::writef("SystemAudioListener Error: Failed to create audio tap. OSStatus: %d", status);
    return 0;
  }
  return tap;
}

AudioObjectID SystemAudioListener::setupAggregateDeviceWithTapID(AudioObjectID tap) {
  auto address = globalAddress(kAudioTapPropertyUID);
  std::string uid;
  OSStatus status = AudioObjectGetPropertyString(tap, &address, &uid);
  if (status != noErr) {
    system_log::writef("Error getting TAO UID from ID=%u (status=%d)", tap, status);
    return 0;
  }
  system_log::writef("Tap %u has UID %s", tap, uid.c_str());
  AggregateDeviceDescription description;
  description.uid = ids::random_uuid();
  description.name = kAggregateDeviceName;
  description.isPrivate = 0;
  description.isStacked = 0;
  description.tapUIDs = {uid};
  AudioObjectID device = 0;
  if (OSStatus created = AudioHardwareCreateAggregateDevice(&description, &device)) {
    system_log::writef("Error creating aggregate device: %d", created);
    return 0;
  }
  system_log::writef("Aggregate device created: %u", device);
  return device;
}

bool SystemAudioListener::startAudioCapture(AudioObjectID tap, AudioObjectID device) {
  auto address = globalAddress(kAudioTapPropertyFormat);
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  if (OSStatus status = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format)) {
    system_log::writef("SystemAudioListener Error: error-getting-audio-format with status %u",
                       static_cast<unsigned>(status));
    return false;
  }
  recordingFormat_ =
      AudioFormat::make(CommonFormat::pcmFormatFloat32, format.mSampleRate, format.mChannelsPerFrame, false);
  if (OSStatus status = AudioDeviceCreateIOProcID(device, staticAudioInputProc, this, &audioProcId_)) {
    system_log::writef("SystemAudioListener Error: error-creating-audio-proc with status %u",
                       static_cast<unsigned>(status));
    audioProcId_ = nullptr;
    return false;
  }
  if (OSStatus status = AudioDeviceStart(device, audioProcId_)) {
    system_log::writef("SystemAudioListener Error: Error starting audio device %u (procID: %p). OSStatus: %d", device,
                       static_cast<void*>(audioProcId_), status);
    if (status == kAudioHardwareBadDeviceError)
      system_log::write(
          "SystemAudioListener Error: AudioDeviceStart failed with kAudioHardwareBadDeviceError. This might indicate "
          "the device is invalid or improperly configured.");
    foundation::Error error(
        "com.tamsel.CoreAudio", status,
        {{foundation::kLocalizedDescriptionKey, "Failed to start audio device. OSStatus: " + std::to_string(status)},
         {"OSStatusCode", std::int64_t(status)}});
    notifyDelegateWithError(&error);
    stop();
    return false;
  }
  system_log::writef("SystemAudioListener Info: Successfully started audio device %u", device);
  return true;
}

void SystemAudioListener::notifyDelegateWithError(const foundation::Error* error) {
  if (!error) return;
  system_log::writef("SystemAudioListener Info: Notifying delegate of error: %s",
                     error->localizedDescription().c_str());
  if (!delegate()) return;
  // The step keeps the listener until it has run, and reads the delegate again then.
  dispatch::postToMain([self = shared_from_this(), error = *error] {
    if (auto* delegate = self->delegate()) delegate->audioError(error);
  });
}

void SystemAudioListener::onInputCycle(const AudioBufferList* input, const AudioTimeStamp* inputTime) {
  auto self = std::static_pointer_cast<SystemAudioListener>(weak_from_this().lock());
  if (!self || !isCapturingAudio_) return;
  ++audioBuffersReceived_;
  std::uint64_t hostTime = inputTime ? inputTime->mHostTime : 0;
  if (!recordingFormat_) {
    system_log::write("SystemAudioListener Error: Recording format is nil in IO proc.");
    return;
  }
  // The platform wraps the list without copying; here the list is checked
  // against the format the same way.
  std::uint32_t channels = recordingFormat_->channelCount();
  if (!input || input->mNumberBuffers != channels) {
    system_log::write("SystemAudioListener Error: Could not create AVAudioPCMBuffer in IO proc.");
    return;
  }
  std::uint32_t frames = input->mBuffers[0].mDataByteSize / sizeof(float);
  auto copy = PcmBuffer::make(*recordingFormat_, frames);
  if (!copy) {
    system_log::write("SystemAudioListener Error: Could not create buffer for copying in IO proc.");
    return;
  }
  copy->setFrameLength(frames);
  float* const* destination = copy->floatChannelData();
  for (std::uint32_t c = 0; c < channels; ++c) {
    const void* source = input->mBuffers[c].mData;
    if (source && destination && destination[c]) std::memcpy(destination[c], source, std::size_t(frames) * 4);
  }
  dispatch::SerialQueue* queue = audioBufferQueue();
  if (!queue) {
    system_log::write("SystemAudioListener Error: audioBufferQueue is nil in IO proc. Skipping buffer processing.");
    return;
  }
  queue->post([self, copy, hostTime] {
    AudioListenerDelegate* delegate = self->delegate();
    if (delegate && self->isCapturingAudio()) delegate->gotSystemPCMAudioBuffer(copy, hostTime);
  });
}

void SystemAudioListener::stop() {
  system_log::write("SystemAudioListener Info: Beginning audio system teardown");
  if (tamselAggregateDeviceID_ != 0) {
    system_log::writef("SystemAudioListener Info: Found active aggregate device ID: %u", tamselAggregateDeviceID_);
    if (audioProcId_) {
      system_log::writef("SystemAudioListener Info: Stopping audio device with proc ID: %p",
                         static_cast<void*>(audioProcId_));
      OSStatus stopped = AudioDeviceStop(tamselAggregateDeviceID_, audioProcId_);
      system_log::writef("SystemAudioListener Info: AudioDeviceStop completed with result: %d", stopped);
      system_log::write("SystemAudioListener Info: Destroying audio proc ID");
      OSStatus destroyed = AudioDeviceDestroyIOProcID(tamselAggregateDeviceID_, audioProcId_);
      system_log::writef("SystemAudioListener Info: AudioDeviceDestroyIOProcID completed with result: %d", destroyed);
      audioProcId_ = nullptr;
      system_log::write("SystemAudioListener Info: Audio proc ID cleared");
    } else {
      system_log::write("SystemAudioListener Info: No audio proc ID found to cleanup");
    }
  } else {
    system_log::write("SystemAudioListener Info: No aggregate device ID found to cleanup");
  }
  // The tap goes before the aggregate device built on it.
  destroyOwned(tamselTapID_, AudioHardwareDestroyProcessTap, "audio tap", "AudioHardwareDestroyProcessTap", "Audio tap",
               "No audio tap found to cleanup");
  destroyOwned(tamselAggregateDeviceID_, AudioHardwareDestroyAggregateDevice, "aggregate device",
               "AudioHardwareDestroyAggregateDevice", "Aggregate device", "No aggregate device found to destroy");
  isCapturingAudio_ = false;
  system_log::write("SystemAudioListener Info: Audio capture state set to inactive");
  system_log::write("SystemAudioListener Info: Audio system teardown complete");
}

}  // namespace soundtap
