#include "addons/soundtap/mac/system_audio_listener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "platform/coreaudio/synthetic.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace soundtap {
namespace {

using namespace coreaudio;

struct Recorder final : AudioListenerDelegate {
  std::vector<std::shared_ptr<PcmBuffer>> buffers;
  std::vector<std::uint64_t> times;
  std::vector<foundation::Error> errors;
  void gotSystemPCMAudioBuffer(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t timestamp) override {
    buffers.push_back(buffer);
    times.push_back(timestamp);
  }
  void gotPCMAudioBuffer(const std::shared_ptr<PcmBuffer>&, std::uint64_t) override {}
  void audioError(const foundation::Error& error) override { errors.push_back(error); }
  void logThis(const std::string&) override {}
};

// A second procedure on the same device sees the same cycles.
OSStatus keepCycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* cycles = static_cast<std::vector<std::vector<std::vector<float>>>*>(data);
  auto& cycle = cycles->emplace_back();
  for (std::uint32_t c = 0; c < input->mNumberBuffers; ++c) {
    auto* samples = static_cast<const float*>(input->mBuffers[c].mData);
    cycle.emplace_back(samples, samples + input->mBuffers[c].mDataByteSize / sizeof(float));
  }
  return noErr;
}

class Listener : public testing::Test {
 protected:
  void SetUp() override {
    synthetic::install();
    dispatch::MainQueue::main().bindToCurrentThread();
    synthetic::Scenario scenario;
    scenario.tap.channels = 2;
    scenario.tap.cycleFrames = 256;
    scenario.tap.signal.kind = synthetic::Signal::Kind::noise;
    ASSERT_FALSE(synthetic::load(scenario));
    synthetic::clearFaults();
    listener = std::make_shared<SystemAudioListener>();
    listener->initOnQueue(&queue, 48000);
    listener->setDelegate(&recorder);
  }
  void TearDown() override {
    listener->stop();
    queue.sync();
    synthetic::clearFaults();
  }

  std::optional<foundation::Error> start() {
    std::optional<foundation::Error> outcome;
    int calls = 0;
    listener->startWithCompletion([&](std::optional<foundation::Error> error) {
      ++calls;
      outcome = std::move(error);
    });
    EXPECT_EQ(calls, 1);
    return outcome;
  }

  dispatch::SerialQueue queue{"listener-test"};
  Recorder recorder;
  std::shared_ptr<SystemAudioListener> listener;
};

// The tap's two channels reach the delegate as a new deinterleaved float
// buffer, equal sample for sample to what the I/O procedure was given.
TEST_F(Listener, CopiesATwoChannelCycleSampleForSample) {
  ASSERT_FALSE(start());
  EXPECT_EQ(listener->listenerStatus(), 2);
  ASSERT_TRUE(listener->recordingFormat());
  EXPECT_EQ(listener->recordingFormat()->channelCount(), 2u);
  std::vector<std::vector<std::vector<float>>> seen;
  AudioDeviceIOProcID witness = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(listener->aggregateDeviceID(), keepCycle, &seen, &witness), noErr);
  ASSERT_EQ(AudioDeviceStart(listener->aggregateDeviceID(), witness), noErr);
  synthetic::advance(16);
  queue.sync();
  AudioDeviceDestroyIOProcID(listener->aggregateDeviceID(), witness);
  ASSERT_EQ(recorder.buffers.size(), 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(listener->audioBuffersReceived(), 3u);
  for (std::size_t n = 0; n < 3; ++n) {
    auto& buffer = *recorder.buffers[n];
    ASSERT_EQ(buffer.frameLength(), 256u);
    ASSERT_FALSE(buffer.format().isInterleaved());
    for (std::uint32_t c = 0; c < 2; ++c)
      EXPECT_EQ(std::vector<float>(buffer.floatChannelData()[c], buffer.floatChannelData()[c] + 256), seen[n][c]);
  }
  EXPECT_NE(seen[0][0], seen[0][1]) << "two channels of their own";
  EXPECT_LT(recorder.times[0], recorder.times[1]);

  // Queued before the stop, run after it: not passed on.
  std::promise<void> release;
  queue.post([released = release.get_future().share()] { released.wait(); });
  synthetic::advance(16);
  listener->stop();
  release.set_value();
  queue.sync();
  EXPECT_EQ(recorder.buffers.size(), 3u);
  EXPECT_EQ(listener->listenerStatus(), 2);
  EXPECT_FALSE(listener->isCapturingAudio());
}

TEST_F(Listener, ABadDeviceReachesTheDelegateOnTheMainQueueWithItsStatus) {
  synthetic::fail("AudioDeviceStart", kAudioHardwareBadDeviceError, 1);
  auto error = start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "com.tamsel.app");
  EXPECT_EQ(error->code(), 203);
  EXPECT_EQ(listener->listenerStatus(), 1);
  EXPECT_EQ(listener->tapID(), 0u);
  EXPECT_EQ(listener->aggregateDeviceID(), 0u);
  EXPECT_TRUE(synthetic::objects().empty());
  EXPECT_TRUE(recorder.errors.empty()) << "not before the main queue runs";
  dispatch::MainQueue::main().runUntilIdle();
  ASSERT_EQ(recorder.errors.size(), 1u);
  const auto& delegated = recorder.errors[0];
  EXPECT_EQ(delegated.domain(), "com.tamsel.CoreAudio");
  EXPECT_EQ(delegated.code(), kAudioHardwareBadDeviceError);
  EXPECT_EQ(delegated.userInfoValue("OSStatusCode"),
            foundation::Error::Value(std::int64_t(kAudioHardwareBadDeviceError)));
  EXPECT_EQ(delegated.localizedDescription(),
            "Failed to start audio device. OSStatus: " + std::to_string(kAudioHardwareBadDeviceError));
}

TEST_F(Listener, StopWithNothingToTearDownWritesOnlyItsLines) {
  testing::internal::CaptureStderr();
  listener->stop();
  listener->stop();
  std::string lines = testing::internal::GetCapturedStderr();
  std::string once =
      "SystemAudioListener Info: Beginning audio system teardown\n"
      "SystemAudioListener Info: No aggregate device ID found to cleanup\n"
      "SystemAudioListener Info: No audio tap found to cleanup\n"
      "SystemAudioListener Info: No aggregate device found to destroy\n"
      "SystemAudioListener Info: Audio capture state set to inactive\n"
      "SystemAudioListener Info: Audio system teardown complete\n";
  EXPECT_EQ(lines, once + once);
  EXPECT_EQ(listener->listenerStatus(), 0);
}

}  // namespace
}  // namespace soundtap
