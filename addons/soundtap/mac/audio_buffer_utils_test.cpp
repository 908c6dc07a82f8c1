#include "addons/soundtap/mac/audio_buffer_utils.hpp"

#include <gtest/gtest.h>

#include <string>

namespace soundtap {
namespace {

const AudioFormat kTarget = *AudioFormat::make(coreaudio::CommonFormat::pcmFormatInt16, 48000, 1, false);

std::shared_ptr<PcmBuffer> ramp(std::uint32_t frames, std::int16_t first = 0) {
  auto buffer = PcmBuffer::make(kTarget, frames);
  buffer->setFrameLength(frames);
  for (std::uint32_t i = 0; i < frames; ++i) buffer->int16ChannelData()[0][i] = static_cast<std::int16_t>(first + i);
  return buffer;
}

// Standard error while `run` runs: the lines the functions log.
template <typename Run>
std::string logged(Run run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

TEST(AudioBufferUtils, SliceCutsTheEndToTheSourceAndRefusesAnEmptySlice) {
  auto source = ramp(100);
  auto slice = SliceAudioBuffer(source, 90, 120);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->frameLength(), 10u);
  EXPECT_EQ(slice->int16ChannelData()[0][0], 90);
  EXPECT_EQ(slice->int16ChannelData()[0][9], 99);

  std::string lines = logged([&] { EXPECT_FALSE(SliceAudioBuffer(source, 5, 5)); });
  EXPECT_NE(lines.find("[AudioManager] [error] \x1b[38;5;141mSlicedAudioBuffer: slice length is 0\x1b[0m\n"),
            std::string::npos);
  lines = logged([&] { EXPECT_FALSE(SliceAudioBuffer(nullptr, 0, 5)); });
  EXPECT_NE(lines.find("SlicedAudioBuffer: source is nil"), std::string::npos);
  lines = logged([&] { EXPECT_TRUE(SliceAudioBuffer(source, 100, 110)); });
  EXPECT_NE(lines.find("SlicedAudioBuffer: startFrame beyond source length"), std::string::npos);
}

TEST(AudioBufferUtils, CombinePutsTheFirstBufferFirst) {
  auto combined = CombinedAudioBuffers(ramp(32, 1000), ramp(512));
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->frameLength(), 544u);
  EXPECT_EQ(combined->int16ChannelData()[0][0], 1000);
  EXPECT_EQ(combined->int16ChannelData()[0][32], 0);
  auto empty = PcmBuffer::make(kTarget, 4);
  std::string lines = logged([&] { EXPECT_FALSE(CombinedAudioBuffers(empty, ramp(4))); });
  EXPECT_NE(lines.find("CombinedAudioBuffers: buffer1 has 0 frames"), std::string::npos);
  lines = logged([&] { EXPECT_FALSE(CombinedAudioBuffers(ramp(4), nullptr)); });
  EXPECT_NE(lines.find("CombinedAudioBuffers: buffer2 is nil"), std::string::npos);
}

TEST(AudioBufferUtils, DurationIsFractionalMilliseconds) {
  EXPECT_DOUBLE_EQ(GetAudioBufferDuration(ramp(480)), 10.0);
  EXPECT_NEAR(GetAudioBufferDuration(ramp(32)), 0.6666667, 1e-6);
  EXPECT_EQ(GetAudioBufferDuration(nullptr), 0.0);
}

TEST(AudioBufferUtils, ConversionSizesTheDestinationByTheRateRatio) {
  auto from = *AudioFormat::make(coreaudio::CommonFormat::pcmFormatFloat32, 44100, 2, true);
  auto source = PcmBuffer::make(from, 441);
  source->setFrameLength(441);
  std::shared_ptr<PcmBuffer> converted;
  std::string lines = logged([&] { converted = ConvertAudioBufferToFormat(source, &kTarget); });
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->frameCapacity(), 480u);
  EXPECT_GT(converted->frameLength(), 470u);
  EXPECT_EQ(ConvertAudioBufferToFormat(nullptr, &kTarget), nullptr);
  auto threeChannels = PcmBuffer::make(*AudioFormat::make(coreaudio::CommonFormat::pcmFormatInt16, 48000, 3, true), 4);
  auto stereo = *AudioFormat::make(coreaudio::CommonFormat::pcmFormatInt16, 48000, 2, true);
  lines = logged([&] { EXPECT_FALSE(ConvertAudioBufferToFormat(threeChannels, &stereo)); });
  EXPECT_EQ(lines, "Failed to create AVAudioConverter\n");
}

}  // namespace
}  // namespace soundtap
