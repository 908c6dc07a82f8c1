#include "platform/coreaudio/tap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/coreaudio/backend.hpp"
#include "platform/coreaudio/format.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/synthetic.hpp"

namespace coreaudio {
namespace {

std::vector<AudioObjectID> list(AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr) return {};
  std::vector<AudioObjectID> ids(size / 4);
  if (size && AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr)
    return {};
  return ids;
}

std::string text(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
  std::string value;
  return AudioObjectGetPropertyString(object, &address, &value) == noErr ? value : "<none>";
}

struct Received {
  std::vector<std::vector<float>> channels;
  std::vector<std::uint64_t> hostTimes;
};

OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* time,
                AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* received = static_cast<Received*>(data);
  received->channels.resize(input->mNumberBuffers);
  for (std::uint32_t c = 0; c < input->mNumberBuffers; ++c) {
    auto* samples = static_cast<const float*>(input->mBuffers[c].mData);
    received->channels[c].insert(received->channels[c].end(), samples,
                                 samples + input->mBuffers[c].mDataByteSize / sizeof(float));
  }
  received->hostTimes.push_back(time->mHostTime);
  return noErr;
}

// The registry file is shared: what this process makes, another one (here:
// a second look through the file) finds, and an undeletable object stays.
TEST(ProcessTap, TapAggregateAndIOProcOverASharedRegistry) {
  synthetic::install();
  char path[] = "/tmp/tamsel-tap-registry-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  synthetic::setObjectRegistry(path);
  synthetic::Scenario scenario;
  scenario.tap.channels = 2;
  scenario.tap.cycleFrames = 480;
  scenario.tap.signal.kind = synthetic::Signal::Kind::sine;
  ASSERT_FALSE(synthetic::load(scenario));

  auto description = CATapDescription::monoGlobalTapButExcludeProcesses({});
  description.setName("tamsel audio tap");
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), noErr);
  EXPECT_EQ(list(kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{tap});
  EXPECT_EQ(text(tap, kAudioObjectPropertyName), "tamsel audio tap");
  std::string uid = text(tap, kAudioTapPropertyUID);
  EXPECT_EQ(uid.size(), 36u);

  AudioObjectPropertyAddress formatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  ASSERT_EQ(AudioObjectGetPropertyData(tap, &formatAddress, 0, nullptr, &size, &format), noErr);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mSampleRate, 48000);
  EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  synthetic::fail("TapFormat", kAudioHardwareUnspecifiedError, 1);
  EXPECT_EQ(AudioObjectGetPropertyData(tap, &formatAddress, 0, nullptr, &size, &format),
            kAudioHardwareUnspecifiedError);

  AggregateDeviceDescription aggregate{"UID-1", "Tamsel Aggregate Device", 0, 0, {"no such tap"}};
  AudioObjectID device = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(&aggregate, &device), kAudioHardwareBadObjectError);
  aggregate.tapUIDs = {uid};
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(&aggregate, &device), noErr);
  auto devices = list(kAudioHardwarePropertyDevices);
  EXPECT_EQ(devices, std::vector<AudioObjectID>{device});
  EXPECT_EQ(text(device, kAudioObjectPropertyName), "Tamsel Aggregate Device");

  Received received;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, record, &received, &proc), noErr);
  synthetic::fail("AudioDeviceStart", kAudioHardwareBadDeviceError, 1);
  EXPECT_EQ(AudioDeviceStart(device, proc), kAudioHardwareBadDeviceError);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  synthetic::advance(20);
  ASSERT_EQ(received.channels.size(), 2u);
  ASSERT_EQ(received.channels[0].size(), 960u);
  EXPECT_EQ(received.channels[0], received.channels[1]);
  EXPECT_NE(received.channels[0][10], 0.0f);
  synthetic::setTapPaused(true);
  synthetic::advance(20);
  EXPECT_EQ(received.hostTimes.size(), 2u);
  synthetic::setTapPaused(false);
  ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
  synthetic::advance(20);
  EXPECT_EQ(received.hostTimes.size(), 2u);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
  EXPECT_EQ(AudioDeviceStart(device, proc), kAudioHardwareBadObjectError);

  HalObject stuck;
  stuck.kind = HalObject::Kind::tap;
  stuck.name = "tamsel audio tap";
  stuck.undeletable = true;
  AudioObjectID stuckId = synthetic::addObject(stuck);
  ASSERT_NE(stuckId, 0u);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(stuckId), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  EXPECT_EQ(list(kAudioHardwarePropertyTapList), std::vector<AudioObjectID>{stuckId});
  EXPECT_EQ(synthetic::objects().size(), 1u);
  std::remove(path);
}

struct Heard {
  AudioUnit unit = nullptr;
  std::vector<float> samples;
};

OSStatus hear(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp, std::uint32_t bus,
              std::uint32_t frames, AudioBufferList*) {
  auto* heard = static_cast<Heard*>(data);
  auto buffer = PcmBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatFloat32, 48000, 1, false), frames);
  buffer->setFrameLength(frames);
  AudioUnitRender(heard->unit, flags, stamp, bus, frames, buffer->mutableAudioBufferList());
  heard->samples.insert(heard->samples.end(), buffer->floatChannelData()[0], buffer->floatChannelData()[0] + frames);
  return noErr;
}

// A microphone with an echo model hears the tap's first channel, late and
// scaled, sample for sample on the one clock.
TEST(ProcessTap, AMicrophoneHearsTheTapThroughItsEchoModel) {
  synthetic::install();
  synthetic::Scenario scenario;
  scenario.tap.channels = 2;
  scenario.tap.cycleFrames = 480;
  scenario.tap.signal.kind = synthetic::Signal::Kind::noise;
  synthetic::Device mic;
  mic.info.id = 3;
  mic.info.inputChannels = {1};
  mic.info.inputFormat = AudioFormat::make(CommonFormat::pcmFormatFloat32, 48000, 1, false)->streamDescription();
  mic.info.cycleFrames = 480;
  mic.echo = synthetic::Echo{10, 0.5, 0, 3};
  scenario.devices = {mic};
  scenario.defaultInput = 3;
  ASSERT_FALSE(synthetic::load(scenario));

  auto description = CATapDescription::monoGlobalTapButExcludeProcesses({});
  AudioObjectID tap = 0, device = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), noErr);
  AggregateDeviceDescription aggregate{"UID-echo", "echo", 0, 0, {text(tap, kAudioTapPropertyUID)}};
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(&aggregate, &device), noErr);
  Received played;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, record, &played, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);

  AudioComponentDescription halOutput{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, 0, 0, 0};
  Heard heard;
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &halOutput), &heard.unit), noErr);
  std::uint32_t one = 1;
  AudioDeviceID input = 3;
  AURenderCallbackStruct callback{hear, &heard};
  const auto& client = mic.info.inputFormat;
  ASSERT_EQ(AudioUnitSetProperty(heard.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4),
            noErr);
  ASSERT_EQ(AudioUnitSetProperty(heard.unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0, &input, 4), noErr);
  ASSERT_EQ(
      AudioUnitSetProperty(heard.unit, kAudioOutputUnitProperty_SetInputCallback, 0, 1, &callback, sizeof callback),
      noErr);
  ASSERT_EQ(AudioUnitSetProperty(heard.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client,
                                 sizeof client),
            noErr);
  ASSERT_EQ(AudioUnitInitialize(heard.unit), noErr);
  ASSERT_EQ(AudioOutputUnitStart(heard.unit), noErr);
  synthetic::advance(50);
  ASSERT_EQ(heard.samples.size(), 2400u);
  ASSERT_EQ(played.channels.size(), 2u);
  for (std::size_t i = 480; i < 2400; ++i) ASSERT_FLOAT_EQ(heard.samples[i], 0.5f * played.channels[0][i - 480]) << i;
  AudioComponentInstanceDispose(heard.unit);
  AudioDeviceDestroyIOProcID(device, proc);
  AudioHardwareDestroyAggregateDevice(device);
  AudioHardwareDestroyProcessTap(tap);
}

}  // namespace
}  // namespace coreaudio
