#include "platform/audio_processing/audio_processing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace audio_processing {
namespace {

std::shared_ptr<AudioProcessing> makeCanceller() {
  AudioProcessing::Config config;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  auto apm = AudioProcessingBuilder().SetConfig(config).Create();
  if (!apm) return nullptr;
  StreamConfig mono(48000, 1);
  if (apm->Initialize({mono, mono, mono, mono}) != 0) return nullptr;
  return apm;
}

// Far-end noise; the near end is its echo, 30 ms late at half amplitude, and
// nothing else. After the canceller has converged, little of it is left.
TEST(AudioProcessing, RemovesALinearEchoPassedInPlace) {
  auto apm = makeCanceller();
  ASSERT_TRUE(apm);
  StreamConfig mono(48000, 1);
  ASSERT_EQ(mono.num_frames(), 480u);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 3000);
  const int delay = 1440, chunks = 800;
  std::vector<std::int16_t> far(std::size_t(chunks) * 480 + delay);
  for (auto& s : far) s = static_cast<std::int16_t>(std::clamp(noise(random), -32768.0, 32767.0));
  double echoPower = 0, leftPower = 0;
  for (int c = 0; c < chunks; ++c) {
    std::vector<std::int16_t> reverse(far.begin() + delay + c * 480, far.begin() + delay + (c + 1) * 480);
    std::vector<std::int16_t> near(480);
    for (int i = 0; i < 480; ++i) near[i] = static_cast<std::int16_t>(far[delay + c * 480 + i - delay] / 2);
    std::vector<std::int16_t> echo = near;
    apm->set_stream_delay_ms(0);
    ASSERT_EQ(apm->ProcessReverseStream(reverse.data(), mono, mono, reverse.data()), 0);
    ASSERT_EQ(apm->ProcessStream(near.data(), mono, mono, near.data()), 0);
    if (c < chunks / 2) continue;
    for (int i = 0; i < 480; ++i) {
      echoPower += double(echo[i]) * echo[i];
      leftPower += double(near[i]) * near[i];
    }
  }
  double erle = 10 * std::log10(echoPower / std::max(leftPower, 1.0));
  EXPECT_GT(erle, 20) << erle << " dB";
}

TEST(AudioProcessing, RefusesAChunkItCannotHold) {
  auto apm = makeCanceller();
  ASSERT_TRUE(apm);
  std::vector<std::int16_t> samples(4000);
  StreamConfig tooWide(384000, 2);
  EXPECT_NE(apm->ProcessStream(samples.data(), tooWide, tooWide, samples.data()), 0);
}

}  // namespace
}  // namespace audio_processing
