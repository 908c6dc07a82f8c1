#include "platform/coreaudio/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace coreaudio {
namespace {

AudioFormat int16Mono48k() { return *AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 1, false); }

TEST(AudioFormat, ExpressesCommonFormatsOnly) {
  auto stereoFloat = AudioFormat::make(CommonFormat::pcmFormatFloat32, 44100, 2, true);
  ASSERT_TRUE(stereoFloat);
  auto back = AudioFormat::fromStreamDescription(stereoFloat->streamDescription());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *stereoFloat);
  EXPECT_EQ(int16Mono48k().description(), "<AVAudioFormat: 1 ch, 48000 Hz, Int16>");

  AudioStreamBasicDescription packed24 = stereoFloat->streamDescription();
  packed24.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  packed24.mBitsPerChannel = 24;
  packed24.mBytesPerFrame = packed24.mBytesPerPacket = 6;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(packed24));
  EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFormatInt16, 0, 1, false));
  EXPECT_FALSE(PcmBuffer::make(int16Mono48k(), 0));
}

TEST(AudioConverter, DownmixesByTheMeanAndClipsToInt16) {
  auto from = *AudioFormat::make(CommonFormat::pcmFormatFloat32, 48000, 2, false);
  auto source = PcmBuffer::make(from, 4);
  source->setFrameLength(4);
  const float left[] = {0.5f, 1.5f, -2.0f, 0.25f}, right[] = {0.5f, 1.5f, -2.0f, -0.25f};
  for (int i = 0; i < 4; ++i) {
    source->floatChannelData()[0][i] = left[i];
    source->floatChannelData()[1][i] = right[i];
  }
  auto converter = AudioConverter::make(from, int16Mono48k());
  ASSERT_TRUE(converter);
  auto out = PcmBuffer::make(int16Mono48k(), 4);
  auto result = converter->convertBuffer(*out, source);
  EXPECT_EQ(result.status, OutputStatus::haveData);
  ASSERT_EQ(out->frameLength(), 4u);
  const std::int16_t* samples = out->int16ChannelData()[0];
  EXPECT_EQ(samples[0], 16384);
  EXPECT_EQ(samples[1], 32767);
  EXPECT_EQ(samples[2], -32768);
  EXPECT_EQ(samples[3], 0);
  EXPECT_EQ(out->audioBufferList()->mBuffers[0].mDataByteSize, 8u);
}

TEST(AudioConverter, ResamplesACycleWithinTheCapacityAndKeepsItsFrequency) {
  auto from = *AudioFormat::make(CommonFormat::pcmFormatFloat32, 44100, 1, false);
  auto converter = AudioConverter::make(from, int16Mono48k());
  ASSERT_TRUE(converter);
  const std::uint32_t capacity = static_cast<std::uint32_t>(float(48000.0 / 44100.0) * 512.0f);
  ASSERT_EQ(capacity, 557u);
  std::vector<std::int16_t> all;
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto source = PcmBuffer::make(from, 512);
    source->setFrameLength(512);
    for (int i = 0; i < 512; ++i)
      source->floatChannelData()[0][i] = 0.5f * std::sin(2 * M_PI * 1000.0 * (cycle * 512 + i) / 44100.0);
    auto out = PcmBuffer::make(int16Mono48k(), capacity);
    auto result = converter->convertBuffer(*out, source);
    ASSERT_TRUE(result.status == OutputStatus::haveData || result.status == OutputStatus::endOfStream);
    EXPECT_GE(out->frameLength(), 550u);
    EXPECT_LE(out->frameLength(), 557u);
    converter->reset();
    all.insert(all.end(), out->int16ChannelData()[0], out->int16ChannelData()[0] + out->frameLength());
  }
  int rising = 0;
  for (std::size_t i = 1; i < all.size(); ++i) rising += all[i - 1] < 0 && all[i] >= 0;
  double seconds = all.size() / 48000.0;
  EXPECT_NEAR(rising / seconds, 1000.0, 30.0);
}

TEST(AudioConverter, ReportsInputThatRanDry) {
  auto converter = AudioConverter::make(int16Mono48k(), int16Mono48k());
  auto out = PcmBuffer::make(int16Mono48k(), 10);
  auto result = converter->convert(*out, [](std::uint32_t, InputStatus& status) -> std::shared_ptr<PcmBuffer> {
    status = InputStatus::noDataNow;
    return nullptr;
  });
  EXPECT_EQ(result.status, OutputStatus::inputRanDry);
  EXPECT_EQ(out->frameLength(), 0u);
  EXPECT_FALSE(AudioConverter::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 3, true),
                                    *AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 2, true)));
}

}  // namespace
}  // namespace coreaudio
