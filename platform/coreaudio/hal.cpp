#include "platform/coreaudio/hal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/coreaudio/backend.hpp"
#include "platform/coreaudio/converter.hpp"
#include "platform/coreaudio/format.hpp"
#include "platform/coreaudio/tap.hpp"

namespace coreaudio {

namespace {

std::mutex g_backendMutex;
// Never destroyed: a back end's own threads (PulseAudio's main loop) may still
// run when static objects go.
std::shared_ptr<Backend>& chosenBackend() {
  static auto* chosen = new std::shared_ptr<Backend>();
  return *chosen;
}

Backend& backend() { return activeBackend(); }

std::optional<HalObject> findObject(AudioObjectID id) {
  if (id == kAudioObjectUnknown) return std::nullopt;
  for (auto& object : backend().objects())
    if (object.id == id) return object;
  return std::nullopt;
}

std::optional<DeviceInfo> findDevice(AudioObjectID id) {
  if (id == kAudioObjectUnknown) return std::nullopt;
  for (auto& device : backend().devices())
    if (device.id == id) return device;
  return std::nullopt;
}

// Listeners, and the thread that calls them.
struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* clientData;
};

class Notifier {
 public:
  static Notifier& shared() {
    // Never destroyed: its thread may be waiting when static objects go.
    static Notifier* notifier = new Notifier();
    return *notifier;
  }

  OSStatus add(const Listener& listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
    return noErr;
  }
  OSStatus remove(const Listener& listener) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
      return l.object == listener.object && l.address.mSelector == listener.address.mSelector &&
             l.proc == listener.proc && l.clientData == listener.clientData;
    });
    if (found == listeners_.end()) return kAudioHardwareIllegalOperationError;
    listeners_.erase(found);
    return noErr;
  }
  // Called on PulseAudio's thread, where no exception may leave. The thread
  // that delivers is started by the first change; a start the system refuses
  // (a per-user process limit) leaves the change queued and is tried again
  // by the next one, which then delivers both.
  void post(AudioObjectID object, AudioObjectPropertySelector selector) noexcept {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({object, selector});
      ++posted_;
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {}
      }
    }
    wake_.notify_all();
  }
  // Until what was posted so far has been delivered; at once while no thread
  // could be started to deliver it.
  void waitIdle() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = posted_;
    done_.wait(lock, [&] { return delivered_ >= target || !started_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      auto [object, selector] = pending_.front();
      pending_.pop_front();
      std::vector<Listener> matching;
      for (auto& l : listeners_)
        if (l.object == object && l.address.mSelector == selector) matching.push_back(l);
      lock.unlock();
      for (auto& l : matching) {
        AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        l.proc(object, 1, &address, l.clientData);
      }
      lock.lock();
      ++delivered_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Listener> listeners_;
  std::deque<std::pair<AudioObjectID, AudioObjectPropertySelector>> pending_;
  std::uint64_t posted_ = 0;
  std::uint64_t delivered_ = 0;
  bool started_ = false;
};

OSStatus copyOut(const void* data, std::uint32_t size, std::uint32_t* ioSize, void* out) {
  if (!ioSize || !out || *ioSize < size) return kAudio_ParamError;
  if (size) std::memcpy(out, data, size);  // an empty list has no data pointer
  *ioSize = size;
  return noErr;
}

// What a property read answers, as bytes; a status when there is none.
OSStatus readProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, std::vector<std::uint8_t>& out) {
  if (!address) return kAudio_ParamError;
  auto put = [&](const void* data, std::size_t size) {
    out.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return noErr;
  };
  if (object == kAudioObjectSystemObject) {
    switch (address->mSelector) {
      case kAudioHardwarePropertyDevices:
      case kAudioHardwarePropertyTapList: {
        // Aggregate devices are devices too; taps have a list of their own.
        bool taps = address->mSelector == kAudioHardwarePropertyTapList;
        std::vector<AudioObjectID> ids;
        if (!taps)
          for (auto& device : backend().devices()) ids.push_back(device.id);
        for (auto& object : backend().objects())
          if ((object.kind == HalObject::Kind::tap) == taps) ids.push_back(object.id);
        return put(ids.data(), ids.size() * sizeof(AudioObjectID));
      }
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice: {
        if (OSStatus fault =
                backend().fault(address->mSelector == kAudioHardwarePropertyDefaultInputDevice ? "DefaultInputDevice"
                                                                                               : "DefaultOutputDevice"))
          return fault;
        AudioDeviceID id = backend().defaultDevice(address->mSelector == kAudioHardwarePropertyDefaultInputDevice);
        return put(&id, sizeof id);
      }
      default: return kAudioHardwareUnknownPropertyError;
    }
  }
  auto device = findDevice(object);
  if (!device) {
    auto found = findObject(object);
    if (!found) return kAudioHardwareBadObjectError;
    if (address->mSelector != kAudioTapPropertyFormat || found->kind != HalObject::Kind::tap)
      return kAudioHardwareUnknownPropertyError;
    if (OSStatus fault = backend().fault("TapFormat")) return fault;
    std::uint32_t channels = 0;
    double rate = 0;
    if (OSStatus status = backend().tapFormat(*found, channels, rate)) return status;
    auto format = AudioFormat::make(CommonFormat::pcmFormatFloat32, rate, channels, false);
    if (!format) return kAudioHardwareUnspecifiedError;
    return put(&format->streamDescription(), sizeof(AudioStreamBasicDescription));
  }
  switch (address->mSelector) {
    case kAudioDevicePropertyTransportType: return put(&device->transportType, sizeof device->transportType);
    case kAudioDevicePropertyStreamConfiguration: {
      const auto& channels =
          address->mScope == kAudioObjectPropertyScopeOutput ? device->outputChannels : device->inputChannels;
      AudioBufferList list;
      list.mNumberBuffers = static_cast<std::uint32_t>(std::min<std::size_t>(channels.size(), kMaxBuffersPerList));
      for (std::uint32_t i = 0; i < list.mNumberBuffers; ++i) list.mBuffers[i].mNumberChannels = channels[i];
      return put(&list, sizeof list);
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

}  // namespace

Backend& activeBackend() {
  std::lock_guard lock(g_backendMutex);
  if (!chosenBackend()) chosenBackend() = makePulseBackend();
  return *chosenBackend();
}

bool useBackend(std::shared_ptr<Backend> chosen) {
  std::lock_guard lock(g_backendMutex);
  if (chosenBackend()) return false;
  chosenBackend() = std::move(chosen);
  return true;
}

const char* activeBackendName() { return backend().name(); }

void notifyPropertyChanged(AudioObjectID object, AudioObjectPropertySelector selector) {
  Notifier::shared().post(object, selector);
}

void waitForPropertyNotifications() { Notifier::shared().waitIdle(); }

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
                                        const void*, std::uint32_t* outSize) {
  std::vector<std::uint8_t> data;
  if (OSStatus status = readProperty(object, address, data)) return status;
  if (!outSize) return kAudio_ParamError;
  *outSize = static_cast<std::uint32_t>(data.size());
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, std::uint32_t,
                                    const void*, std::uint32_t* ioSize, void* outData) {
  std::vector<std::uint8_t> data;
  if (OSStatus status = readProperty(object, address, data)) return status;
  if (!ioSize || !outData) return kAudio_ParamError;
  // Like the platform: an array property hands out what fits.
  std::uint32_t size = std::min<std::uint32_t>(*ioSize, static_cast<std::uint32_t>(data.size()));
  bool isList =
      address->mSelector == kAudioHardwarePropertyDevices || address->mSelector == kAudioHardwarePropertyTapList;
  if (!isList && size < data.size()) return kAudio_ParamError;
  return copyOut(data.data(), size, ioSize, outData);
}

OSStatus AudioObjectGetPropertyString(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::string* outValue) {
  if (!address || !outValue) return kAudio_ParamError;
  auto device = findDevice(object);
  if (!device) {
    auto found = findObject(object);
    if (!found) return kAudioHardwareBadObjectError;
    if (address->mSelector == kAudioObjectPropertyName) {
      *outValue = found->name;
      return noErr;
    }
    if (address->mSelector == kAudioTapPropertyUID && found->kind == HalObject::Kind::tap) {
      *outValue = found->uid;
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (address->mSelector != kAudioObjectPropertyName) return kAudioHardwareUnknownPropertyError;
  if (!device->name) return kAudioHardwareUnknownPropertyError;
  *outValue = *device->name;
  return noErr;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudio_ParamError;
  if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  if (OSStatus fault = backend().fault("AudioObjectAddPropertyListener")) return fault;
  return Notifier::shared().add({object, *address, listener, clientData});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!address || !listener) return kAudio_ParamError;
  return Notifier::shared().remove({object, *address, listener, clientData});
}

// The HAL output unit.

struct OpaqueAudioComponent {};
struct OpaqueAudioUnit {
  std::mutex mutex;  // the unit's settings and state
  bool inputEnabled = false;
  bool outputEnabled = true;  // the platform's defaults: output on, input off
  AudioDeviceID device = kAudioObjectUnknown;
  AURenderCallbackStruct inputCallback;
  std::optional<AudioFormat> clientFormat;
  bool initialized = false;
  std::unique_ptr<CaptureStream> stream;
  // The cycle being delivered, for AudioUnitRender inside the callback.
  const Cycle* currentCycle = nullptr;
  std::thread::id cycleThread;
};

namespace {

const OpaqueAudioComponent g_halOutputComponent;
std::atomic<std::size_t> g_liveUnits{0};

std::optional<AudioStreamBasicDescription> deviceFormat(AudioUnit unit) {
  auto device = findDevice(unit->device);
  if (!device) return std::nullopt;
  return device->inputFormat;
}

void deliverCycle(AudioUnit unit, const Cycle& cycle) {
  AURenderCallbackStruct callback;
  {
    std::lock_guard lock(unit->mutex);
    callback = unit->inputCallback;
    unit->currentCycle = &cycle;
    unit->cycleThread = std::this_thread::get_id();
  }
  if (callback.inputProc) {
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp stamp;
    stamp.mSampleTime = cycle.sampleTime;
    stamp.mHostTime = cycle.hostTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 1, cycle.frames, nullptr);
  }
  std::lock_guard lock(unit->mutex);
  unit->currentCycle = nullptr;
  unit->cycleThread = {};
}

OSStatus stopUnit(AudioUnit unit) {
  std::unique_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(unit->mutex);
    stream = std::move(unit->stream);
  }
  stream.reset();  // waits for a cycle in progress, unless this is that cycle
  return noErr;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent start, const AudioComponentDescription* description) {
  if (start || !description) return nullptr;
  if (description->componentType != kAudioUnitType_Output ||
      description->componentSubType != kAudioUnitSubType_HALOutput ||
      (description->componentManufacturer != 0 && description->componentManufacturer != kAudioUnitManufacturer_Apple))
    return nullptr;
  if (backend().fault("AudioComponentFindNext")) return nullptr;
  return &g_halOutputComponent;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioUnit* outUnit) {
  if (component != &g_halOutputComponent || !outUnit) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioComponentInstanceNew")) return fault;
  *outUnit = new OpaqueAudioUnit();
  ++g_liveUnits;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  stopUnit(unit);
  delete unit;
  --g_liveUnits;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, std::uint32_t dataSize) {
  if (!unit || !data) return kAudio_ParamError;
  switch (property) {
    case kAudioOutputUnitProperty_EnableIO: {
      if (dataSize != sizeof(std::uint32_t)) return kAudioUnitErr_InvalidPropertyValue;
      std::uint32_t enable = *static_cast<const std::uint32_t*>(data);
      bool input = scope == kAudioUnitScope_Input && element == 1;
      bool output = scope == kAudioUnitScope_Output && element == 0;
      if (!input && !output) return kAudioUnitErr_InvalidElement;
      if (OSStatus fault = backend().fault(input ? "EnableIO/input" : "EnableIO/output")) return fault;
      std::lock_guard lock(unit->mutex);
      if (unit->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
      (input ? unit->inputEnabled : unit->outputEnabled) = enable != 0;
      return noErr;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (dataSize != sizeof(AudioDeviceID) || scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidPropertyValue;
      if (OSStatus fault = backend().fault("CurrentDevice")) return fault;
      AudioDeviceID device = *static_cast<const AudioDeviceID*>(data);
      if (!findDevice(device)) return kAudioHardwareBadDeviceError;
      std::lock_guard lock(unit->mutex);
      if (unit->stream) return kAudioUnitErr_CannotDoInCurrentContext;
      unit->device = device;
      return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
      if (dataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      if (OSStatus fault = backend().fault("SetInputCallback")) return fault;
      std::lock_guard lock(unit->mutex);
      unit->inputCallback = *static_cast<const AURenderCallbackStruct*>(data);
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (dataSize != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      // Only the client side of the input element is ours to set; the other
      // side is the device's own format.
      if (scope != kAudioUnitScope_Output || element != 1) return kAudioUnitErr_InvalidProperty;
      if (OSStatus fault = backend().fault("StreamFormat/set")) return fault;
      auto format = AudioFormat::fromStreamDescription(*static_cast<const AudioStreamBasicDescription*>(data));
      if (!format) return kAudioUnitErr_FormatNotSupported;
      auto device = deviceFormat(unit);
      // The unit does not convert rates on its input side.
      if (device && device->mSampleRate != format->sampleRate()) return kAudioUnitErr_FormatNotSupported;
      std::lock_guard lock(unit->mutex);
      if (unit->initialized) return kAudioUnitErr_CannotDoInCurrentContext;
      unit->clientFormat = format;
      return noErr;
    }
    default: return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, void* outData, std::uint32_t* ioDataSize) {
  if (!unit || !outData || !ioDataSize) return kAudio_ParamError;
  if (property != kAudioUnitProperty_StreamFormat) return kAudioUnitErr_InvalidProperty;
  if (OSStatus fault = backend().fault("StreamFormat/get")) return fault;
  AudioStreamBasicDescription format;
  if (scope == kAudioUnitScope_Input && element == 1) {
    auto device = deviceFormat(unit);
    if (!device) return kAudioUnitErr_NoConnection;
    format = *device;
  } else if (scope == kAudioUnitScope_Output && element == 1) {
    std::lock_guard lock(unit->mutex);
    if (!unit->clientFormat) return kAudioUnitErr_InvalidPropertyValue;
    format = unit->clientFormat->streamDescription();
  } else {
    return kAudioUnitErr_InvalidElement;
  }
  return copyOut(&format, sizeof format, ioDataSize, outData);
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioUnitInitialize")) return fault;
  std::lock_guard lock(unit->mutex);
  if (!unit->inputEnabled || unit->device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
  unit->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioUnitUninitialize")) return fault;
  stopUnit(unit);
  std::lock_guard lock(unit->mutex);
  unit->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioOutputUnitStart")) return fault;
  AudioDeviceID id;
  {
    std::lock_guard lock(unit->mutex);
    if (!unit->initialized) return kAudioUnitErr_Uninitialized;
    if (unit->stream) return noErr;
    id = unit->device;
  }
  auto device = findDevice(id);
  if (!device) return kAudioHardwareBadDeviceError;
  std::unique_ptr<CaptureStream> stream;
  if (OSStatus status = backend().openCapture(
          *device, [unit](const Cycle& cycle) { deliverCycle(unit, cycle); }, stream))
    return status;
  std::lock_guard lock(unit->mutex);
  unit->stream = std::move(stream);
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioOutputUnitStop")) return fault;
  return stopUnit(unit);
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, std::uint32_t bus,
                         std::uint32_t frames, AudioBufferList* ioData) {
  if (!unit || !ioData) return kAudio_ParamError;
  if (OSStatus fault = backend().fault("AudioUnitRender")) return fault;
  const Cycle* cycle;
  std::optional<AudioFormat> client;
  {
    std::lock_guard lock(unit->mutex);
    if (!unit->currentCycle || unit->cycleThread != std::this_thread::get_id())
      return kAudioUnitErr_CannotDoInCurrentContext;
    cycle = unit->currentCycle;
    client = unit->clientFormat;
  }
  if (bus != 1) return kAudioUnitErr_InvalidElement;
  if (!client) return kAudioUnitErr_FormatNotSupported;
  if (frames > cycle->frames) return kAudio_ParamError;
  std::uint32_t buffers = client->isInterleaved() ? 1 : client->channelCount();
  std::uint32_t bytes = frames * client->streamDescription().mBytesPerFrame;
  if (ioData->mNumberBuffers != buffers) return kAudio_ParamError;
  for (std::uint32_t i = 0; i < buffers; ++i)
    if (!ioData->mBuffers[i].mData || ioData->mBuffers[i].mDataByteSize < bytes) return kAudio_ParamError;
  auto deviceFloat = AudioFormat::make(CommonFormat::pcmFormatFloat32, client->sampleRate(), cycle->channels, true);
  if (!deviceFloat) return kAudio_ParamError;
  AudioBufferList source;
  source.mNumberBuffers = 1;
  source.mBuffers[0].mNumberChannels = cycle->channels;
  source.mBuffers[0].mDataByteSize = cycle->frames * cycle->channels * sizeof(float);
  source.mBuffers[0].mData = const_cast<float*>(cycle->samples);
  std::vector<float> mixed;
  mixed.reserve(std::size_t(frames) * client->channelCount());
  appendAsFloat(*deviceFloat, source, 0, frames, client->channelCount(), mixed);
  writeFromFloat(mixed.data(), frames, *client, *ioData, 0);
  for (std::uint32_t i = 0; i < buffers; ++i) ioData->mBuffers[i].mDataByteSize = bytes;
  return noErr;
}

std::size_t liveAudioUnits() { return g_liveUnits.load(); }

}  // namespace coreaudio
