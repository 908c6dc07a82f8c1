#pragma once
// The HAL as the capture code reaches it: the system object and its devices
// (properties read through the property-address calls, listeners called on a
// notification thread), and the HAL output unit with input enabled. Behind
// it sits one back end per process (backend.hpp): PulseAudio, or the
// synthetic devices tests script (synthetic.hpp).

#include <cstdint>
#include <string>

#include "platform/coreaudio/types.hpp"

namespace coreaudio {

// System object and devices. Property data is plain: identifiers, 32-bit
// values, a buffer list for the stream configuration.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioSize,
                                    void* outData);
// Text properties (a CFString on the platform), such as the device name.
OSStatus AudioObjectGetPropertyString(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::string* outValue);

// Called on the notification thread, one change at a time, never while the
// registering call is on the stack. Removing a listener does not wait for a
// call that is already running.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t numberAddresses,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData);

// The HAL output unit.
using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitRenderActionFlags = std::uint32_t;

inline constexpr std::uint32_t kAudioUnitType_Output = fourCharCode("auou");
inline constexpr std::uint32_t kAudioUnitSubType_HALOutput = fourCharCode("ahal");
inline constexpr std::uint32_t kAudioUnitManufacturer_Apple = fourCharCode("appl");
inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;

struct AudioComponentDescription {
  std::uint32_t componentType = 0;
  std::uint32_t componentSubType = 0;
  std::uint32_t componentManufacturer = 0;
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};
using AudioComponent = const struct OpaqueAudioComponent*;
using AudioUnit = struct OpaqueAudioUnit*;

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
  AURenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;
};

AudioComponent AudioComponentFindNext(AudioComponent start, const AudioComponentDescription* description);
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioUnit* outUnit);
OSStatus AudioComponentInstanceDispose(AudioUnit unit);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, std::uint32_t dataSize);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, void* outData, std::uint32_t* ioDataSize);
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
// The input callback runs on the unit's I/O thread from the start until the
// stop returns (a stop from inside the callback returns at once).
OSStatus AudioOutputUnitStart(AudioUnit unit);
OSStatus AudioOutputUnitStop(AudioUnit unit);
// Only from inside the input callback: the cycle's audio in the client format.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         std::uint32_t inBusNumber, std::uint32_t inNumberFrames, AudioBufferList* ioData);

// Which back end serves this process: "pulseaudio" or "synthetic".
const char* activeBackendName();
// Output units created and not yet disposed of.
std::size_t liveAudioUnits();

}  // namespace coreaudio
