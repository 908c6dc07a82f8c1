#include "addons/soundtap/mac/audio_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "addons/soundtap/mac/audio_buffer_utils.hpp"
#include "addons/soundtap/mac/log_util.hpp"
#include "addons/soundtap/mac/system_audio_listener.hpp"
#include "platform/syslog/system_log.hpp"
#include "platform/tcc/tcc.hpp"

namespace soundtap {

using namespace coreaudio;

namespace {

constexpr const char* kAudioCaptureDomain = "com.tamsel.audio-capture";

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The HAL output component, looked up once per process by whoever asks first:
// the prewarm off the constructing thread, or the first microphone start.
AudioComponent cachedHalOutputComponent() {
  static std::once_flag once;
  static AudioComponent component = nullptr;
  std::call_once(once, [] {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    component = AudioComponentFindNext(nullptr, &description);
    if (component)
      Log("Prewarmed HALOutput audio component", "info");
    else
      Log("Failed to prewarm HALOutput audio component", "warning");
  });
  return component;
}

AudioDeviceID GetDefaultInputDeviceID() {
  auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  AudioDeviceID device = 0;
  std::uint32_t size = sizeof device;
  OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
  if (status != noErr) {
    Log("Error getting default input device: " + std::to_string(status), "error");
    return 0;
  }
  return device;
}

bool DeviceHasInputChannels(AudioDeviceID device) {
  if (device == 0) return false;
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr || size == 0) return false;
  AudioBufferList list;
  size = sizeof list;
  if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &list) != noErr) return false;
  std::uint32_t channels = 0;
  for (std::uint32_t i = 0; i < list.mNumberBuffers; ++i) channels += list.mBuffers[i].mNumberChannels;
  return channels != 0;
}

std::optional<std::string> fetchDeviceName(AudioDeviceID device) {
  if (device == 0) return std::nullopt;
  auto address = globalAddress(kAudioObjectPropertyName);
  std::string name;
  if (AudioObjectGetPropertyString(device, &address, &name) != noErr) return std::nullopt;
  return name;
}

bool isHeadphoneLikeDevice(AudioDeviceID device) {
  auto name = fetchDeviceName(device);
  if (!name) return false;
  return name->find("AirPods") != std::string::npos || name->find("Headphones") != std::string::npos;
}

std::string fourBytes(std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);  // in memory order, as "%.4s" prints it there
  return std::string(bytes, 4);
}

OSStatus DataIsAvailable(void* clientData, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                         std::uint32_t busNumber, std::uint32_t numberOfFrames, AudioBufferList*) {
  return static_cast<AudioManager*>(clientData)->onDataIsAvailable(flags, timeStamp, busNumber, numberOfFrames);
}

OSStatus DefaultInputDeviceChanged(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void* data) {
  static_cast<AudioManager*>(data)->defaultInputDeviceDidChange(GetDefaultInputDeviceID());
  return noErr;
}

OSStatus DefaultOutputDeviceChanged(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void* data) {
  static_cast<AudioManager*>(data)->defaultOutputDeviceDidChange(GetDefaultOutputDeviceID());
  return noErr;
}

std::shared_ptr<audio_processing::AudioProcessing> makeEchoCanceller() {
  audio_processing::AudioProcessing::Config config;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  auto canceller = audio_processing::AudioProcessingBuilder().SetConfig(config).Create();
  if (!canceller) return nullptr;
  audio_processing::StreamConfig mono(SlicePairer::kSampleRate, 1);
  canceller->Initialize({mono, mono, mono, mono});
  return canceller;
}

std::string describeValue(const EventValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    std::string quoted = "\"";
    for (char c : *text) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return quoted + "\"";
  }
  if (auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (auto* real = std::get_if<double>(&value)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", *real);
    return text;
  }
  return std::get<bool>(value) ? "1" : "0";
}

}  // namespace

AudioManager& AudioManager::sharedInstance() {
  static std::once_flag once;
  static AudioManager* instance = nullptr;  // never released while the process runs
  std::call_once(once, [] {
    Log("Creating CombinedAudioCapture singleton instance", "info");
    instance = new AudioManager();
  });
  return *instance;
}

AudioManager::AudioManager()
    : targetFormat_(*AudioFormat::make(CommonFormat::pcmFormatInt16, 48000.0, 1, false)),
      pairer_(targetFormat_, makeEchoCanceller()),
      processingQueue_("com.tamsel.record-audio") {
  dispatch::BackgroundPool::shared().post([] { cachedHalOutputComponent(); });
  machTimebaseInfo_ = hostTimebase();
}

// Delivery and the processing queue.

void AudioManager::setAudioDataCallback(AudioDataCallback callback) {
  audioDataCallback_.store(callback ? std::make_shared<const AudioDataCallback>(std::move(callback)) : nullptr);
}

void AudioManager::drainProcessingQueue() {
  if (processingQueue_.isCurrent()) return;
  processingQueue_.sync();
}

bool AudioManager::shouldProcessQueuedBufferFromMicrophone(bool fromMicrophone, std::uint64_t generation) const {
  if (captureGeneration_.load() != generation) return false;
  return fromMicrophone ? isCapturingMicrophone_.load() : isCapturingSystemAudio_.load();
}

void AudioManager::resetPairingStateAwaitingSystemAudio(bool awaiting) {
  processingQueue_.post([this, awaiting] { pairer_.reset(awaiting); });
}

void AudioManager::processInputBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t startTime,
                                      bool fromMicrophone) {
  if (!buffer || buffer->frameLength() == 0) return;
  auto callback = audioDataCallback();
  if (!callback) return;
  pairer_.push(buffer, startTime, fromMicrophone, *callback);
}

// Starts and stops.

void AudioManager::startCaptureWithCompletion(const StartCompletion& completion) {
  Log("Starting combined audio capture", "info");
  if (tcc::authorizationStatusForAudio() != tcc::AVAuthorizationStatusAuthorized) {
    Log("Microphone access is required.", "error");
    completion(foundation::Error::withDescription(kAudioCaptureDomain, 403, "Microphone access is required."));
    return;
  }
  resetPairingStateAwaitingSystemAudio(true);
  if (auto status = startMicrophoneCapture(); !status) {
    pairer_.stopSynchronizing();
    Log("Failed to start microphone capture: " + status.error().localizedDescription(), "error");
    completion(status.error());
    return;
  }
  Log("Trying to Starting system audio capture", "info");
  startSystemCapture([this, &completion](std::optional<foundation::Error> error) {
    if (error) {
      Log("Failed to start system audio capture: " + error->localizedDescription(), "error");
      pairer_.stopSynchronizing();
      stopMicrophoneCapture();
      completion(std::move(error));
      return;
    }
    Log("Combined audio capture started successfully", "info");
    completion(std::nullopt);
  });
}

void AudioManager::startSystemCapture(const StartCompletion& completion) {
  Log("Entering startSystemCapture", "info");
  if (isCapturingSystemAudio_) {
    Log("System audio capture already active", "info");
    completion(std::nullopt);
    return;
  }
  if (!systemAudioListener_) {
    Log("Creating system audio listener", "info");
    systemAudioListener_ = std::make_shared<SystemAudioListener>();
    Log("Initializing system audio listener", "info");
    systemAudioListener_->initOnQueue(&processingQueue_, 48000);
    Log("Setting delegate", "info");
    systemAudioListener_->setDelegate(this);
    Log("Delegate set", "info");
  }
  Log("Starting system audio listener", "info");
  systemAudioListener_->startWithCompletion([this, &completion](std::optional<foundation::Error> error) {
    if (error) {
      Log("Error starting system audio listener", "info");
      logError(&*error, "start-system-audio-capture-error", "Failed to start system audio capture");
      stopMicrophoneCapture();
      isCapturingSystemAudio_ = false;
      completion(std::move(error));
      return;
    }
    Log("Getting default output device ID", "info");
    AudioDeviceID output = GetDefaultOutputDeviceID();
    Log("Got default output device ID", "info");
    std::string outputName = "NO_DEVICE";
    if (output != 0) {
      auto address = globalAddress(kAudioObjectPropertyName);
      if (OSStatus status = AudioObjectGetPropertyString(output, &address, &outputName))
        outputName = "ERROR:" + std::to_string(status);
    }
    bool headphones =
        outputName.find("AirPods") != std::string::npos || outputName.find("Headphones") != std::string::npos;
    isCapturingSystemAudio_ = true;
    EventExtra extra{{"input", fetchDeviceName(GetDefaultInputDeviceID()).value_or("NO_DEVICE")},
                     {"output", outputName},
                     {"outputDeviceIsHeadphones", headphones}};
    logEvent("audio-capture-system-start-success", "info", &extra);
    logEvent("audio-capture-system-start-2", "info", nullptr);
    completion(std::nullopt);
  });
}

foundation::Status AudioManager::startMicrophoneOnlyCapture() {
  resetPairingStateAwaitingSystemAudio(false);
  return startMicrophoneCapture();
}

void AudioManager::stopCapture() {
  invalidateQueuedAudioProcessing();
  pairer_.stopSynchronizing();
  stopMicrophoneCapture();
  stopSystemAudioCapture();
  processingQueue_.post([this] { pairer_.reset(false); });
  Log("Combined audio capture stopped", "info");
}

void AudioManager::stopSystemAudioCapture() {
  if (!isCapturingSystemAudio_) return;
  invalidateQueuedAudioProcessing();
  Log("Stopping system audio capture", "info");
  if (auto listener = std::move(systemAudioListener_)) listener->stop();
  isCapturingSystemAudio_ = false;
  Log("System audio capture stopped", "info");
}

// The listener's delegate.

void AudioManager::gotSystemPCMAudioBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t timestamp) {
  if (!buffer) {
    Log("Got null system audio pcm buffer", "info");
    return;
  }
  std::uint64_t ms = machTimebaseInfo_.denom == 0
                         ? 0
                         : static_cast<std::uint64_t>((unsigned __int128)timestamp * machTimebaseInfo_.numer /
                                                      machTimebaseInfo_.denom / 1'000'000);
  gotPCMAudioBuffer(buffer, ms);
}

void AudioManager::gotPCMAudioBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t time) {
  auto converted = ConvertAudioBufferToFormat(buffer, &targetFormat_);
  if (!converted) {
    if (didLogConvertError_) return;
    didLogConvertError_ = true;
    std::string source = buffer ? buffer->format().description() : "null";
    std::string target = targetFormat_.description();
    EventExtra extra{
        {"error", std::string("convertedAudioBuffer")}, {"sourceFormat", source}, {"targetFormat", target}};
    logEvent("audio-capture-system-error", "error", &extra);
    system_log::writef("[ERROR] Failed to convert audio buffer. Source: %s, Target: %s", source.c_str(),
                       target.c_str());
    return;
  }
  std::uint64_t generation = captureGeneration_.load();
  processingQueue_.post([this, converted, time, generation] {
    if (shouldProcessQueuedBufferFromMicrophone(false, generation)) processInputBuffer(converted, time, false);
  });
}

void AudioManager::audioError(const foundation::Error& error) {
  logError(&error, "system-audio-capture-error", "Error from SystemAudioListener");
}

void AudioManager::logThis(const std::string& text) { system_log::writef("%s", text.c_str()); }

foundation::Status AudioManager::startMicrophoneCapture() {
  if (isCapturingMicrophone_) {
    Log("audio-capture-microphone-start-noop (already capturing)", "info");
    return {};
  }
  if (auto status = initializeMicrophoneCapture(); !status) {
    logError(&status.error(), "audio-capture-init-microphone-error", "Failed to initialize microphone capture");
    return status;
  }
  system_log::writef("Format details: bytesPerFrame=%u, sampleRate=%.1f, channelsPerFrame=%u, formatID=%.4s",
                     format_.mBytesPerFrame, format_.mSampleRate, format_.mChannelsPerFrame,
                     fourBytes(format_.mFormatID).c_str());
  if (OSStatus status = AudioOutputUnitStart(microphoneOutputUnit_.load()); status != noErr) {
    auto error = errorFromStatus(status, "AudioOutputUnitStart");
    logError(&*error, "audio-capture-microphone-start-error", "Failed to start microphone audio unit");
    return *error;
  }
  isCapturingMicrophone_ = true;
  RegisterDeviceChangeListener();
  Log("audio-capture-microphone-start-success", "info");
  return {};
}

void AudioManager::disposeMicrophoneUnit() {
  AudioUnit unit = microphoneOutputUnit_.exchange(nullptr);
  if (!unit) return;
  if (audioUnitInitialized_) AudioUnitUninitialize(unit);
  AudioComponentInstanceDispose(unit);
  audioUnitInitialized_ = false;
}

foundation::Status AudioManager::initializeMicrophoneCapture() {
  Log("Initializing microphone capture with AUHAL", "info");
  disposeMicrophoneUnit();
  Log("Step 1: Finding HALOutput audio component", "info");
  AudioComponent component = cachedHalOutputComponent();

  // Each failure: the event, the system-log line, and from step 3 on the unit goes.
  auto fail = [this](foundation::Error error, const char* reason, const char* line, bool disposeUnit) {
    logError(&error, "init-microphone-capture-error", reason);
    system_log::write(line);
    if (disposeUnit) {
      if (AudioUnit unit = microphoneOutputUnit_.exchange(nullptr)) AudioComponentInstanceDispose(unit);
      audioUnitInitialized_ = false;
    }
    return foundation::Status(std::move(error));
  };

  if (!component) {
    auto error = foundation::Error::withDescription(kAudioCaptureDomain, 200, "Could not find HALOutput component");
    logError(&error, "init-microphone-capture-error", "Could not find HALOutput component");
    Log("Failed to find HALOutput component", "info");
    return error;
  }
  system_log::write("Found HALOutput component");

  system_log::write("Step 2: Creating new audio unit instance (AUHAL)");
  AudioUnit unit = nullptr;
  OSStatus status = AudioComponentInstanceNew(component, &unit);
  system_log::writef("AudioComponentInstanceNew completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "AudioComponentInstanceNew"),
                "Could not create audio component instance (AUHAL)", "Failed to create audio component instance",
                false);
  microphoneOutputUnit_ = unit;
  system_log::write("Successfully created AUHAL instance");

  system_log::write("Step 4: Enabling input on bus 1, disabling output on bus 0 (AUHAL)");
  std::uint32_t enable = 1;
  status =
      AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &enable, sizeof enable);
  system_log::writef("Enable input (bus 1) completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "enableIO_on_input"), "Could not enable input on AUHAL",
                "Failed to enable input on AUHAL", true);
  std::uint32_t disable = 0;
  status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &disable,
                                sizeof disable);
  system_log::writef("Disable output (bus 0) completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "disableIO_on_output"), "Could not disable output on AUHAL",
                "Failed to disable output on AUHAL", true);

  system_log::write("Step 5a: Resolving capture input device");
  AudioDeviceID device = resolveCaptureInputDevice();
  system_log::writef("Resolved input device ID: %u", device);
  if (device == 0)
    return fail(foundation::Error::withDescription("com.corvane.audio-capture", 201, "Could not resolve input device"),
                "Could not resolve capture input device", "Failed to resolve input device", true);

  system_log::write("Step 5b: Setting selected input device");
  status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                sizeof device);
  system_log::writef("Set default device completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "set_input_device"), "Could not set input device on AUHAL",
                "Failed to set input device on AUHAL", true);
  system_log::write("Successfully set selected input device for AUHAL");

  system_log::write("Step 6: Setting input callback");
  AURenderCallbackStruct callback{DataIsAvailable, this};
  status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, &callback,
                                sizeof callback);
  system_log::writef("Set input callback completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "AudioUnitSetProperty_SetInputCallback"),
                "Could not set input callback on AUHAL", "Failed to set input callback on AUHAL", true);
  system_log::write("Successfully set input callback on AUHAL");

  system_log::write("Step 7: Getting current input stream format from the device");
  AudioStreamBasicDescription deviceFormat;
  std::uint32_t size = sizeof deviceFormat;
  status = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &deviceFormat, &size);
  system_log::writef("Get stream format completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "Get_StreamFormat"), "Could not get stream format from AUHAL",
                "Failed to get stream format from AUHAL", true);
  format_ = deviceFormat;
  format_.mChannelsPerFrame = 1;
  format_.mBytesPerFrame = deviceFormat.mBitsPerChannel / 8;
  format_.mBytesPerPacket = format_.mBytesPerFrame * deviceFormat.mFramesPerPacket;

  system_log::write("[DEBUG] Current Format Details:");
  system_log::writef("  Sample Rate: %.1f Hz", deviceFormat.mSampleRate);
  system_log::writef("  Format ID: %.4s", fourBytes(deviceFormat.mFormatID).c_str());
  system_log::writef("  Format Flags: %u", deviceFormat.mFormatFlags);
  system_log::writef("  Bytes Per Packet: %u", deviceFormat.mBytesPerPacket);
  system_log::writef("  Frames Per Packet: %u", deviceFormat.mFramesPerPacket);
  system_log::writef("  Bytes Per Frame: %u", deviceFormat.mBytesPerFrame);
  system_log::writef("  Channels Per Frame: %u", deviceFormat.mChannelsPerFrame);
  system_log::writef("  Bits Per Channel: %u", deviceFormat.mBitsPerChannel);
  if (auto client = applyMicrophoneClientFormatForDeviceFormat(deviceFormat); !client)
    return fail(std::move(client).error(), "Could not set stream format on AUHAL (output scope)",
                "Failed to set stream format on AUHAL output scope", true);

  system_log::write("Step 9: Initializing AUHAL");
  status = AudioUnitInitialize(unit);
  system_log::writef("Audio unit initialization completed with status: %d", status);
  if (status != noErr)
    return fail(*errorFromStatus(status, "AudioUnitInitialize"), "Could not initialize AUHAL",
                "Failed to initialize AUHAL", true);
  audioUnitInitialized_ = true;
  system_log::write("AUHAL initialization successful");
  system_log::write("Microphone capture with AUHAL initialized successfully");
  return {};
}

foundation::Status AudioManager::applyMicrophoneClientFormatForDeviceFormat(const AudioStreamBasicDescription& device) {
  AudioStreamBasicDescription client;
  if (AudioFormat::fromStreamDescription(device)) {
    client = device;
  } else if (device.mSampleRate > 0) {
    auto mono = AudioFormat::make(CommonFormat::pcmFormatFloat32, device.mSampleRate, 1, false);
    if (!mono)
      return foundation::Error::withDescription(
          kAudioCaptureDomain, 202,
          "Unsupported microphone format: " + std::to_string(device.mChannelsPerFrame) + " channels at " +
              std::to_string(std::lround(device.mSampleRate)) + " Hz");
    client = mono->streamDescription();
    EventExtra extra{{"deviceChannels", std::int64_t(device.mChannelsPerFrame)},
                     {"deviceSampleRate", device.mSampleRate},
                     {"deviceBitsPerChannel", std::int64_t(device.mBitsPerChannel)}};
    logEvent("microphone-format-read-as-mono", "warning", &extra);
  } else {
    char description[96];
    std::snprintf(description, sizeof description, "Unsupported microphone format: %u channels at %.0f Hz",
                  device.mChannelsPerFrame, device.mSampleRate);
    return foundation::Error::withDescription(kAudioCaptureDomain, 202, description);
  }
  OSStatus status = AudioUnitSetProperty(microphoneOutputUnit_.load(), kAudioUnitProperty_StreamFormat,
                                         kAudioUnitScope_Output, 1, &client, sizeof client);
  system_log::writef("Set stream format on bus 1 (output scope) completed with status: %d", status);
  if (status != noErr) return *errorFromStatus(status, "AudioUnitSetProperty_stream_formatoutput");
  microphoneInputStreamDescription_ = client;
  return {};
}

void AudioManager::stopMicrophoneCapture() {
  if (!isCapturingMicrophone_) return;
  invalidateQueuedAudioProcessing();
  Log("Stopping microphone capture", "info");
  deregisterDeviceChangeListener();
  std::lock_guard lock(audioUnitLock_);
  isCapturingMicrophone_ = false;
  if (AudioUnit unit = microphoneOutputUnit_.load()) {
    if (OSStatus status = AudioOutputUnitStop(unit)) {
      auto error = errorFromStatus(status, "AudioOutputUnitStop");
      logError(&*error, "stop-microphone-capture-error", "Failed to stop audio unit");
    }
    if (audioUnitInitialized_) {
      if (OSStatus status = AudioUnitUninitialize(unit)) {
        auto error = errorFromStatus(status, "AudioUnitUninitialize");
        logError(&*error, "stop-microphone-capture-error", "Failed to uninitialize audio unit");
      }
    }
    microphoneOutputUnit_ = nullptr;
    AudioComponentInstanceDispose(unit);
    audioUnitInitialized_ = false;
  }
  pairer_.stopSynchronizing();
  Log("Microphone capture stopped", "info");
}

// The input callback.

void AudioManager::handleError(OSStatus status) {
  auto error = errorFromStatus(status, "AudioUnitRender");
  logError(error ? &*error : nullptr, "audio-unit-render-error", "Error rendering from audio unit");
}

OSStatus AudioManager::onDataIsAvailable(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                                         std::uint32_t busNumber, std::uint32_t numberOfFrames) {
  if (!isCapturingMicrophone_) return 0;
  auto client = AudioFormat::fromStreamDescription(microphoneInputStreamDescription_);
  if (!client) return 0;
  auto rendered = PcmBuffer::make(*client, numberOfFrames);
  if (!rendered) return 0;
  rendered->setFrameLength(numberOfFrames);
  OSStatus status = AudioUnitRender(microphoneOutputUnit_.load(), flags, timeStamp, busNumber, numberOfFrames,
                                    rendered->mutableAudioBufferList());
  if (status != noErr) {
    handleError(status);
    return status;
  }
  if (!sampleRateConverter_ || !(sampleRateConverter_->inputFormat() == *client)) {
    sampleRateConverter_ = AudioConverter::make(*client, targetFormat_);
    if (!sampleRateConverter_) return 0;  // this cycle is lost; the next one tries again
    system_log::writef("Created new sample rate converter - Input: %.0fHz, Output: %.0fHz", client->sampleRate(),
                       targetFormat_.sampleRate());
  }
  auto capacity = static_cast<std::uint32_t>(static_cast<float>(targetFormat_.sampleRate() / client->sampleRate()) *
                                             static_cast<float>(rendered->frameLength()));
  auto converted = PcmBuffer::make(targetFormat_, capacity);
  if (!converted) return 0;
  auto result = sampleRateConverter_->convertBuffer(*converted, rendered);
  if (result.error || (result.status != OutputStatus::haveData && result.status != OutputStatus::endOfStream)) {
    system_log::writef("Conversion error: %s, status: %ld",
                       result.error ? result.error->localizedDescription().c_str() : "(null)",
                       static_cast<long>(result.status));
    return -1;
  }
  sampleRateConverter_->reset();
  std::uint64_t nanos = static_cast<std::uint64_t>((unsigned __int128)timeStamp->mHostTime * machTimebaseInfo_.numer /
                                                   machTimebaseInfo_.denom);
  auto startMs = static_cast<std::uint64_t>(std::llround(double(nanos) / 1'000'000.0));
  std::uint64_t generation = captureGeneration_.load();
  processingQueue_.post([this, converted, startMs, generation] {
    if (shouldProcessQueuedBufferFromMicrophone(true, generation)) processInputBuffer(converted, startMs, true);
  });
  return 0;
}

// Devices.

std::vector<InputDevice> AudioManager::listInputDevices() {
  AudioDeviceID defaultInput = GetDefaultInputDeviceID();
  auto address = globalAddress(kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr || size == 0)
    return {};
  std::vector<AudioDeviceID> ids(size / sizeof(AudioDeviceID));
  if (ids.empty()) return {};
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr ||
      size < sizeof(AudioDeviceID))
    return {};
  ids.resize(size / sizeof(AudioDeviceID));
  std::vector<InputDevice> devices;
  for (AudioDeviceID id : ids) {
    if (!DeviceHasInputChannels(id)) continue;
    InputDevice device;
    device.id = id;
    device.name = fetchDeviceName(id).value_or("Input " + std::to_string(id));
    device.isDefault = id == defaultInput;
    auto transportAddress = globalAddress(kAudioDevicePropertyTransportType);
    std::uint32_t transport = 0;
    std::uint32_t transportSize = sizeof transport;
    device.isBuiltIn =
        AudioObjectGetPropertyData(id, &transportAddress, 0, nullptr, &transportSize, &transport) == noErr &&
        transport == kAudioDeviceTransportTypeBuiltIn;
    device.isAirPods = device.name.find("AirPods") != std::string::npos;
    devices.push_back(std::move(device));
  }
  return devices;
}

void AudioManager::setPreferredInputDevice(AudioDeviceID device) {
  if (device == 0) {
    preferredInputDeviceId_ = 0;
    Log("Cleared preferred microphone input device", "info");
  } else if (!DeviceHasInputChannels(device)) {
    Log("Ignoring preferred microphone device that has no input channels", "warning");
    preferredInputDeviceId_ = 0;
  } else {
    preferredInputDeviceId_ = device;
    Log("Updated preferred microphone input device", "info");
  }
}

AudioDeviceID AudioManager::resolveCaptureInputDevice() {
  AudioDeviceID preferred = preferredInputDeviceId_.load();
  if (preferred != 0 && DeviceHasInputChannels(preferred)) return preferred;
  return GetDefaultInputDeviceID();
}

void AudioManager::RegisterDeviceChangeListener() {
  if (deviceListenerIsActive_) {
    system_log::write("Device listener already active");
    return;
  }
  system_log::write("Registering device change listener");
  auto input = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  if (OSStatus status =
          AudioObjectAddPropertyListener(kAudioObjectSystemObject, &input, DefaultInputDeviceChanged, this)) {
    system_log::writef("Failed to add device input property listener: %d", status);
    deviceListenerIsActive_ = false;
    return;
  }
  system_log::write("Successfully added default input device listener");
  auto output = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
  if (OSStatus status =
          AudioObjectAddPropertyListener(kAudioObjectSystemObject, &output, DefaultOutputDeviceChanged, this)) {
    system_log::writef("Failed to add default output device listener: %d", status);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &input, DefaultInputDeviceChanged, this);
    return;
  }
  system_log::write("Successfully added default output device listener");
  deviceListenerIsActive_ = true;
  system_log::write("Device change listeners registered successfully");
}

void AudioManager::deregisterDeviceChangeListener() {
  if (!deviceListenerIsActive_) {
    system_log::write("Device listener not active, cannot deregister");
    return;
  }
  system_log::write("Deregistering device change listeners");
  auto input = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  if (OSStatus status =
          AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &input, DefaultInputDeviceChanged, this))
    system_log::writef("Failed to remove default input device listener: %d", status);
  auto output = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
  if (OSStatus status =
          AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &output, DefaultOutputDeviceChanged, this))
    system_log::writef("Failed to remove default output device listener: %d", status);
  deviceListenerIsActive_ = false;
  system_log::write("Device change listeners deregistered");
}

void AudioManager::defaultInputDeviceDidChange(AudioDeviceID device) {
  system_log::writef("[DeviceChange] Input Device change detected - Input: %u", device);
  AudioDeviceID preferred = preferredInputDeviceId_.load();
  if (preferred != 0 && DeviceHasInputChannels(preferred)) {
    system_log::writef("[DeviceChange] Preferred input device is pinned (%u); ignoring default input change",
                       preferred);
    return;
  }
  std::lock_guard lock(audioUnitLock_);
  if (!isCapturingMicrophone_) {
    system_log::write("[DeviceChange] Microphone not currently capturing, no input device updates needed");
    return;
  }
  AudioUnit unit = microphoneOutputUnit_.load();
  system_log::write("[DeviceChange] Updating audio unit for active capture due to input device change");
  if (OSStatus status = AudioOutputUnitStop(unit))
    system_log::writef("[DeviceChange] Warning: failed to stop audio unit before reconfiguration, status: %d", status);

  // A failure from here on leaves the microphone stopped: the capturing flag
  // is cleared, so the host's next start builds a new unit instead of
  // answering success while nothing is recorded.
  auto failed = [this](OSStatus status, const char* event, const char* reason, const char* label) {
    auto error = errorFromStatus(status, label);
    logError(error ? &*error : nullptr, event, reason);
    isCapturingMicrophone_ = false;
  };

  AudioStreamBasicDescription current;
  std::uint32_t size = sizeof current;
  if (AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &current, &size) == noErr)
    system_log::writef("[DeviceChange] Current format - Rate: %.0fHz, Channels: %u, Bits: %u", current.mSampleRate,
                       current.mChannelsPerFrame, current.mBitsPerChannel);

  if (OSStatus status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                             &device, sizeof device)) {
    system_log::writef("[DeviceChange] Failed to set input device, status: %d", status);
    failed(status, "audio-capture-set-input-device-error",
           "Failed to set input device on Audio Unit during device change",
           "defaultInputDeviceDidChange AudioUnitSetProperty kAudioOutputUnitProperty_CurrentDevice");
    return;
  }
  system_log::write("[DeviceChange] Successfully set new input device");

  AudioStreamBasicDescription newFormat;
  size = sizeof newFormat;
  if (OSStatus status =
          AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &newFormat, &size)) {
    system_log::writef("[DeviceChange] Failed to get new device format, status: %d", status);
    failed(status, "audio-capture-get-format-error", "Failed to get new device format during device change",
           "Get_StreamFormat");
    return;
  }
  system_log::writef("[DeviceChange] New device format - Rate: %.0fHz, Channels: %u, Bits: %u", newFormat.mSampleRate,
                     newFormat.mChannelsPerFrame, newFormat.mBitsPerChannel);

  // The client format can only change while the unit is uninitialised.
  bool wasInitialized = audioUnitInitialized_.load();
  if (wasInitialized) AudioUnitUninitialize(unit);
  if (auto applied = applyMicrophoneClientFormatForDeviceFormat(newFormat); !applied) {
    system_log::writef("[DeviceChange] Failed to set new format on output scope: %s",
                       applied.error().localizedDescription().c_str());
    logError(&applied.error(), "audio-capture-set-format-error",
             "Failed to set new format on output scope during device change");
    isCapturingMicrophone_ = false;
    audioUnitInitialized_ = false;
    return;
  }
  system_log::write("[DeviceChange] Successfully set new format on output scope");

  if (OSStatus status = AudioUnitInitialize(unit)) {
    system_log::writef("[DeviceChange] Failed to reinitialize audio unit, status: %d", status);
    failed(status, "audio-capture-reinit-error", "Failed to reinitialize audio unit after device change",
           "AudioUnitInitialize after device change");
    audioUnitInitialized_ = false;
    return;
  }
  audioUnitInitialized_ = true;
  sampleRateConverter_.reset();  // the first cycle after the restart makes one for the new format
  if (OSStatus status = AudioOutputUnitStart(unit)) {
    system_log::writef("[DeviceChange] Failed to restart audio unit after reconfiguration, status: %d", status);
    failed(status, "audio-capture-restart-error", "Failed to restart audio unit after input device change",
           "AudioOutputUnitStart after device change");
    return;
  }
  system_log::write("[DeviceChange] Input device change handling completed successfully");
}

void AudioManager::defaultOutputDeviceDidChange(AudioDeviceID device) {
  system_log::writef("[DeviceChange] Output Device change detected - Output: %u", device);
  std::string name;
  if (device == 0) {
    system_log::write("[DeviceChange] Output device is unknown/none");
    name = "NO_DEVICE";
  } else {
    auto address = globalAddress(kAudioObjectPropertyName);
    if (OSStatus status = AudioObjectGetPropertyString(device, &address, &name)) {
      system_log::writef("[DeviceChange] Failed to get output device name, status: %d", status);
      name = "ERROR:" + std::to_string(status);
    }
  }
  system_log::writef("[DeviceChange] Output device name: %s", name.c_str());
  system_log::writef("[DeviceChange] Output device is headphones: %s", isHeadphoneLikeDevice(device) ? "YES" : "NO");
  system_log::write("[DeviceChange] Output device change handling completed.");
}

// Logging helpers.

void AudioManager::logEvent(std::string_view event, std::string_view level, const EventExtra* extra) {
  EventExtra entries{{"event", std::string(event)}, {"level", std::string(level)}};
  auto set = [&entries](const std::string& key, EventValue value) {
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries.emplace_back(key, std::move(value));
  };
  if (extra)
    for (auto& [key, value] : *extra) set(key, value);
  set("isCapturingMicrophone", isCapturingMicrophone_.load());
  set("isCapturingSystemAudio", isCapturingSystemAudio_.load());
  std::string description = "{";
  for (auto& [key, value] : entries) description += " " + key + " = " + describeValue(value) + ";";
  description += " }";
  Log(std::string(event) + ": " + description, level);
}

void AudioManager::logError(const foundation::Error* error, std::string_view event, const char* reason) {
  if (!error) return;
  EventExtra extra{{"errorCode", error->code()},
                   {"errorDomain", error->domain()},
                   {"errorDescription", error->localizedDescription()},
                   {"reason", std::string(reason ? reason : "Unknown reason")}};
  logEvent(event, "error", &extra);
}

std::optional<foundation::Error> AudioManager::errorFromStatus(OSStatus status, const char* label) {
  if (status == noErr) return std::nullopt;
  return foundation::Error("com.tamsel.app", 200,
                           {{"label", std::string(label ? label : "(no label)")}, {"status", std::int64_t(status)}});
}

}  // namespace soundtap
