#include "platform/coreaudio/hal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/coreaudio/backend.hpp"
#include "platform/coreaudio/format.hpp"
#include "platform/coreaudio/host_time.hpp"
#include "platform/coreaudio/synthetic.hpp"

namespace coreaudio {
namespace {

AudioStreamBasicDescription stereoFloat(double rate) {
  return AudioFormat::make(CommonFormat::pcmFormatFloat32, rate, 2, true)->streamDescription();
}

class Hal : public testing::Test {
 protected:
  void SetUp() override {
    synthetic::install();
    synthetic::Scenario scenario;
    synthetic::Device mic;
    mic.info.id = 7;
    mic.info.name = "Desk Mic";
    mic.info.transportType = kAudioDeviceTransportTypeUSB;
    mic.info.inputChannels = {2};
    mic.info.inputFormat = stereoFloat(44100);
    mic.info.cycleFrames = 441;
    mic.signal.kind = synthetic::Signal::Kind::sine;
    synthetic::Device speaker;
    speaker.info.id = 9;
    speaker.info.outputChannels = {2};
    scenario.devices = {mic, speaker};
    scenario.defaultInput = 7;
    scenario.defaultOutput = 9;
    ASSERT_FALSE(synthetic::load(scenario));
    waitForPropertyNotifications();  // the change this load made is not the test's
    synthetic::clearFaults();
  }
};

TEST_F(Hal, AnswersTheSystemObjectAndDeviceProperties) {
  AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  std::uint32_t size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size), noErr);
  ASSERT_EQ(size, 8u);
  AudioDeviceID ids[2];
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), noErr);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 9u);

  AudioObjectPropertyAddress config{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0};
  AudioBufferList list;
  size = sizeof list;
  ASSERT_EQ(AudioObjectGetPropertyData(9, &config, 0, nullptr, &size, &list), noErr);
  EXPECT_EQ(list.mNumberBuffers, 0u);
  ASSERT_EQ(AudioObjectGetPropertyData(7, &config, 0, nullptr, &size, &list), noErr);
  EXPECT_EQ(list.mBuffers[0].mNumberChannels, 2u);

  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  std::string text;
  EXPECT_EQ(AudioObjectGetPropertyString(7, &name, &text), noErr);
  EXPECT_EQ(text, "Desk Mic");
  EXPECT_NE(AudioObjectGetPropertyString(9, &name, &text), noErr);
  EXPECT_EQ(AudioObjectGetPropertyString(42, &name, &text), kAudioHardwareBadObjectError);
}

std::atomic<int> g_heard{0};
OSStatus countChange(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void* data) {
  g_heard += *static_cast<int*>(data);
  return noErr;
}

TEST_F(Hal, ListenersHearDefaultChangesUntilRemoved) {
  int weight = 1;
  AudioObjectPropertyAddress input{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &input, countChange, &weight), noErr);
  synthetic::setDefaultDevice(true, 9);
  synthetic::setDefaultDevice(false, 7);  // another property: not heard
  waitForPropertyNotifications();
  EXPECT_EQ(g_heard.load(), 1);
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &input, countChange, &weight), noErr);
  synthetic::setDefaultDevice(true, 7);
  waitForPropertyNotifications();
  EXPECT_EQ(g_heard.load(), 1);
}

struct Capture {
  AudioUnit unit = nullptr;
  AudioFormat client = *AudioFormat::make(CommonFormat::pcmFormatInt16, 44100, 1, false);
  std::vector<std::uint64_t> hostTimes;
  std::vector<std::int16_t> samples;
  OSStatus lastRender = noErr;
};

OSStatus onInput(void* data, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp, std::uint32_t bus,
                 std::uint32_t frames, AudioBufferList*) {
  auto* capture = static_cast<Capture*>(data);
  auto buffer = PcmBuffer::make(capture->client, frames);
  buffer->setFrameLength(frames);
  capture->lastRender = AudioUnitRender(capture->unit, flags, stamp, bus, frames, buffer->mutableAudioBufferList());
  capture->hostTimes.push_back(stamp->mHostTime);
  capture->samples.insert(capture->samples.end(), buffer->int16ChannelData()[0],
                          buffer->int16ChannelData()[0] + frames);
  return noErr;
}

TEST_F(Hal, TheOutputUnitDeliversCyclesInTheClientFormat) {
  AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                        kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  ASSERT_TRUE(component);
  Capture capture;
  std::size_t before = liveAudioUnits();
  ASSERT_EQ(AudioComponentInstanceNew(component, &capture.unit), noErr);
  EXPECT_EQ(liveAudioUnits(), before + 1);
  std::uint32_t one = 1;
  ASSERT_EQ(
      AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, sizeof one),
      noErr);
  AudioDeviceID device = 7;
  ASSERT_EQ(AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &device, sizeof device),
            noErr);
  AURenderCallbackStruct callback{onInput, &capture};
  ASSERT_EQ(AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1,
                                 &callback, sizeof callback),
            noErr);
  AudioStreamBasicDescription deviceFormat;
  std::uint32_t size = sizeof deviceFormat;
  ASSERT_EQ(AudioUnitGetProperty(capture.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &deviceFormat,
                                 &size),
            noErr);
  EXPECT_EQ(deviceFormat, stereoFloat(44100));
  auto wrongRate = AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 1, false)->streamDescription();
  EXPECT_EQ(AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &wrongRate,
                                 sizeof wrongRate),
            kAudioUnitErr_FormatNotSupported);
  const auto& client = capture.client.streamDescription();
  ASSERT_EQ(AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client,
                                 sizeof client),
            noErr);
  EXPECT_EQ(AudioOutputUnitStart(capture.unit), kAudioUnitErr_Uninitialized);
  ASSERT_EQ(AudioUnitInitialize(capture.unit), noErr);

  synthetic::fail("AudioOutputUnitStart", -66, 1);
  EXPECT_EQ(AudioOutputUnitStart(capture.unit), -66);
  ASSERT_EQ(AudioOutputUnitStart(capture.unit), noErr);
  std::uint64_t start = synthetic::nowNanos();
  synthetic::advance(25);  // two whole 10 ms cycles and a half
  ASSERT_EQ(capture.hostTimes.size(), 2u);
  EXPECT_EQ(capture.lastRender, noErr);
  EXPECT_EQ(capture.hostTimes[0], nanosToHostTime(start));
  EXPECT_EQ(capture.hostTimes[1], nanosToHostTime(start + 10'000'000));
  EXPECT_NE(capture.samples[10], 0);  // the sine, mixed down

  synthetic::fail("AudioUnitRender", -1, 1);
  synthetic::advance(10);
  EXPECT_EQ(capture.lastRender, -1);
  ASSERT_EQ(AudioOutputUnitStop(capture.unit), noErr);
  synthetic::advance(100);
  EXPECT_EQ(capture.hostTimes.size(), 3u);
  ASSERT_EQ(AudioComponentInstanceDispose(capture.unit), noErr);
  EXPECT_EQ(liveAudioUnits(), before);

  synthetic::fail("AudioComponentFindNext", -1, 1);
  EXPECT_FALSE(AudioComponentFindNext(nullptr, &description));
  EXPECT_TRUE(AudioComponentFindNext(nullptr, &description));
}

}  // namespace
}  // namespace coreaudio
