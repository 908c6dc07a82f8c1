#pragma once
// Process taps and aggregate devices, and the I/O procedures that read them:
// what the system-audio capture reaches of the HAL. A tap is described
// (`CATapDescription`), created and destroyed; an aggregate device is built on
// taps from a description (the platform's dictionary, as a struct); both are
// listed on the system object ('tps#', 'dev#'), carry a name ('lnam') and, for
// a tap, a unique identifier ('tuid') and the format it delivers ('tfmt').
// An I/O procedure registered on an aggregate device is called with each
// cycle of its tap, as deinterleaved floats, on the device's I/O thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/types.hpp"

namespace coreaudio {

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTapList = fourCharCode("tps#");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCharCode("tuid");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");

enum CATapMuteBehavior : int { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

class CATapDescription {
 public:
  // The mixdown to one channel of every process's output but those listed.
  static CATapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription d;
    d.excludedProcesses = std::move(processes);
    d.mono = true;
    return d;
  }
  void setName(std::string value) { name = std::move(value); }
  void setMuteBehavior(CATapMuteBehavior value) { muteBehavior = value; }
  void setPrivate(bool value) { isPrivate = value; }

  std::vector<AudioObjectID> excludedProcesses;
  bool mono = false;
  std::string name;
  CATapMuteBehavior muteBehavior = CATapUnmuted;
  bool isPrivate = false;
};

// The aggregate device's description dictionary: "uid", "name", "private",
// "stacked" and "taps" (each tap by its "uid").
struct AggregateDeviceDescription {
  std::string uid;
  std::string name;
  int isPrivate = 0;
  int isStacked = 0;
  std::vector<std::string> tapUIDs;
};

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);
OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription* description, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);
using AudioDeviceIOProcID = struct OpaqueAudioDeviceIOProc*;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
// The procedure is called from the start until the stop returns (a stop from
// inside the procedure returns at once).
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);

}  // namespace coreaudio
