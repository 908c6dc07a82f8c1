#include "platform/coreaudio/tap.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/id/uuid.hpp"
#include "platform/coreaudio/backend.hpp"

namespace coreaudio {

struct OpaqueAudioDeviceIOProc {
  AudioObjectID device = kAudioObjectUnknown;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  std::unique_ptr<CaptureStream> stream;  // while started
};

namespace {

std::mutex g_procMutex;
// Registered procedures by device; never destroyed, like the HAL itself.
std::map<AudioObjectID, std::vector<AudioDeviceIOProcID>>& procs() {
  static auto* all = new std::map<AudioObjectID, std::vector<AudioDeviceIOProcID>>();
  return *all;
}

std::optional<HalObject> findObject(AudioObjectID id, HalObject::Kind kind) {
  for (auto& object : activeBackend().objects())
    if (object.id == id && object.kind == kind) return object;
  return std::nullopt;
}

bool registered(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto found = procs().find(device);
  return found != procs().end() && std::find(found->second.begin(), found->second.end(), procID) != found->second.end();
}

// Stops a procedure's cycles: takes its stream under the lock, lets it go
// outside (which waits for a cycle in progress, unless this is that cycle).
void stopProc(AudioDeviceIOProcID procID) {
  std::unique_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(g_procMutex);
    stream = std::move(procID->stream);
  }
  stream.reset();
}

// One cycle of the tap as the platform hands it to an I/O procedure: one
// buffer of floats per channel.
void deliver(AudioDeviceIOProcID procID, const Cycle& cycle) {
  std::vector<std::vector<float>> channels(std::min(cycle.channels, kMaxBuffersPerList),
                                           std::vector<float>(cycle.frames));
  AudioBufferList list;
  list.mNumberBuffers = static_cast<std::uint32_t>(channels.size());
  for (std::uint32_t c = 0; c < list.mNumberBuffers; ++c) {
    for (std::uint32_t f = 0; f < cycle.frames; ++f)
      channels[c][f] = cycle.samples[std::size_t(f) * cycle.channels + c];
    list.mBuffers[c] = {1, static_cast<std::uint32_t>(cycle.frames * sizeof(float)), channels[c].data()};
  }
  AudioTimeStamp stamp;
  stamp.mSampleTime = cycle.sampleTime;
  stamp.mHostTime = cycle.hostTime;
  stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  procID->proc(procID->device, &stamp, &list, &stamp, nullptr, &stamp, procID->clientData);
}

}  // namespace

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
  if (!description || !outTapID) return kAudio_ParamError;
  if (OSStatus fault = activeBackend().fault("AudioHardwareCreateProcessTap")) return fault;
  HalObject tap;
  tap.kind = HalObject::Kind::tap;
  tap.name = description->name;
  tap.uid = ids::random_uuid();
  if (OSStatus status = activeBackend().addObject(tap)) return status;
  *outTapID = tap.id;
  return noErr;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  if (!findObject(tapID, HalObject::Kind::tap)) return kAudioHardwareBadObjectError;
  return activeBackend().removeObject(tapID);
}

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription* description, AudioObjectID* outDeviceID) {
  if (!description || !outDeviceID || description->uid.empty()) return kAudio_ParamError;
  if (OSStatus fault = activeBackend().fault("AudioHardwareCreateAggregateDevice")) return fault;
  auto objects = activeBackend().objects();
  for (auto& uid : description->tapUIDs) {
    bool known = std::any_of(objects.begin(), objects.end(),
                             [&](const HalObject& o) { return o.kind == HalObject::Kind::tap && o.uid == uid; });
    if (!known) return kAudioHardwareBadObjectError;
  }
  HalObject device;
  device.kind = HalObject::Kind::aggregate;
  device.name = description->name;
  device.uid = description->uid;
  device.tapUIDs = description->tapUIDs;
  if (OSStatus status = activeBackend().addObject(device)) return status;
  *outDeviceID = device.id;
  return noErr;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  if (!findObject(deviceID, HalObject::Kind::aggregate)) return kAudioHardwareBadObjectError;
  if (OSStatus status = activeBackend().removeObject(deviceID)) return status;
  // A device that goes stops its procedures; their registrations stay until destroyed.
  std::vector<AudioDeviceIOProcID> running;
  {
    std::lock_guard lock(g_procMutex);
    auto found = procs().find(deviceID);
    if (found != procs().end()) running = found->second;
  }
  for (auto procID : running) stopProc(procID);
  return noErr;
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
  if (!proc || !outProcID) return kAudio_ParamError;
  if (!findObject(device, HalObject::Kind::aggregate)) return kAudioHardwareBadDeviceError;
  if (OSStatus fault = activeBackend().fault("AudioDeviceCreateIOProcID")) return fault;
  auto* procID = new OpaqueAudioDeviceIOProc{device, proc, clientData, nullptr};
  std::lock_guard lock(g_procMutex);
  procs()[device].push_back(procID);
  *outProcID = procID;
  return noErr;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  {
    std::lock_guard lock(g_procMutex);
    if (!registered(device, procID)) return kAudioHardwareBadObjectError;
  }
  stopProc(procID);
  std::lock_guard lock(g_procMutex);
  auto& list = procs()[device];
  list.erase(std::remove(list.begin(), list.end(), procID), list.end());
  if (list.empty()) procs().erase(device);
  delete procID;
  return noErr;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  {
    std::lock_guard lock(g_procMutex);
    if (!registered(device, procID)) return kAudioHardwareBadObjectError;
    if (procID->stream) return noErr;
  }
  if (OSStatus fault = activeBackend().fault("AudioDeviceStart")) return fault;
  auto aggregate = findObject(device, HalObject::Kind::aggregate);
  if (!aggregate || aggregate->tapUIDs.empty()) return kAudioHardwareBadDeviceError;
  std::optional<HalObject> tap;
  for (auto& object : activeBackend().objects())
    if (object.kind == HalObject::Kind::tap && object.uid == aggregate->tapUIDs.front()) tap = object;
  if (!tap) return kAudioHardwareBadDeviceError;
  std::unique_ptr<CaptureStream> stream;
  if (OSStatus status = activeBackend().openTapCapture(
          *tap, [procID](const Cycle& cycle) { deliver(procID, cycle); }, stream))
    return status;
  std::lock_guard lock(g_procMutex);
  procID->stream = std::move(stream);
  return noErr;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  {
    std::lock_guard lock(g_procMutex);
    if (!registered(device, procID)) return kAudioHardwareBadObjectError;
  }
  if (OSStatus fault = activeBackend().fault("AudioDeviceStop")) return fault;
  stopProc(procID);
  return noErr;
}

}  // namespace coreaudio
