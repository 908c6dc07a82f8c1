#include "addons/soundtap/mac/slice_pairer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace soundtap {
namespace {

const AudioFormat kTarget = *AudioFormat::make(coreaudio::CommonFormat::pcmFormatInt16, 48000, 1, false);

// One step fed to the pairer: a microphone ('m') or system ('s') buffer of
// `frames` samples all holding `value`, stamped `at`; or 'x' (stop
// synchronizing), 'r' (reset awaiting system audio), 'R' (reset, not awaiting).
struct Step {
  char kind;
  std::uint32_t frames = 0;
  std::uint64_t at = 0;
  std::int16_t value = 0;
};

struct Fed {
  std::vector<std::string> delivered;  // "M480:7": microphone, 480 frames, first sample 7; "S..." system
  std::vector<std::uint64_t> microphone, system;
  std::uint32_t microphoneLeftover = 0, systemLeftover = 0;
};

std::shared_ptr<PcmBuffer> filled(std::uint32_t frames, std::int16_t value) {
  auto buffer = PcmBuffer::make(kTarget, frames);
  buffer->setFrameLength(frames);
  std::fill_n(buffer->int16ChannelData()[0], frames, value);
  return buffer;
}

Fed feed(SlicePairer& pairer, const std::vector<Step>& steps) {
  Fed fed;
  auto deliver = [&fed](const std::shared_ptr<PcmBuffer>& buffer, bool isSystem) {
    fed.delivered.push_back(std::string(isSystem ? "S" : "M") + std::to_string(buffer->frameLength()) + ":" +
                            std::to_string(buffer->int16ChannelData()[0][0]));
  };
  for (const auto& step : steps) {
    if (step.kind == 'x') {
      pairer.stopSynchronizing();
    } else if (step.kind == 'r' || step.kind == 'R') {
      pairer.reset(step.kind == 'r');
    } else {
      pairer.push(filled(step.frames, step.value), step.at, step.kind == 'm', deliver);
    }
  }
  for (auto& slice : pairer.queuedSlices(true)) fed.microphone.push_back(slice.startTime);
  for (auto& slice : pairer.queuedSlices(false)) fed.system.push_back(slice.startTime);
  if (auto& leftover = pairer.leftover(true)) fed.microphoneLeftover = leftover->frameLength();
  if (auto& leftover = pairer.leftover(false)) fed.systemLeftover = leftover->frameLength();
  return fed;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> delivered;
  std::vector<std::uint64_t> microphone{}, system{};
  std::uint32_t microphoneLeftover = 0, systemLeftover = 0;
};

TEST(SlicePairer, PairsSlicesByTimeStamp) {
  const std::vector<Case> cases = {
      {"in order", {{'s', 480, 1000, 1}, {'m', 480, 1000, 2}}, {"S480:1", "M480:2"}},
      {"microphone first: whole, then the system track padded with its lead",
       {{'m', 480, 1000, 5}, {'m', 480, 1010, 6}, {'s', 480, 1030, 1}, {'m', 480, 1030, 7}},
       {"M480:5", "M480:6", "S1440:0", "S480:1", "M480:7"}},
      {"system first: no padding", {{'s', 480, 1000, 1}, {'m', 480, 1003, 2}}, {"S480:1", "M480:2"}},
      {"microphone 10 ms late still pairs", {{'s', 480, 1000, 1}, {'m', 480, 1010, 2}}, {"S480:1", "M480:2"}},
      {"microphone 10 ms early still pairs", {{'s', 480, 1010, 1}, {'m', 480, 1000, 2}}, {"S480:1", "M480:2"}},
      {"the oldest system slice pairs first",
       {{'s', 480, 1000, 1}, {'s', 480, 1010, 2}, {'m', 480, 1000, 3}},
       {"S480:1", "S480:2", "M480:3"},
       {},
       {1010}},
      {"microphone 11 ms late: the system slice goes, the next one pairs",
       {{'s', 480, 1000, 1}, {'m', 480, 1011, 2}, {'s', 480, 1020, 3}},
       {"S480:1", "S480:3", "M480:2"}},
      {"microphone 11 ms early: the microphone slice goes",
       {{'s', 480, 1000, 1}, {'m', 480, 989, 2}},
       {"S480:1"},
       {},
       {1000}},
      {"system slices missing: microphone slices without a partner go",
       {{'s', 480, 1000, 1},
        {'m', 480, 1000, 2},
        {'m', 480, 1010, 3},
        {'m', 480, 1020, 4},
        {'m', 480, 1030, 5},
        {'s', 480, 1030, 6}},
       {"S480:1", "M480:2", "S480:6", "M480:4"},
       {1030}},
      {"microphone missing: system slices wait",
       {{'s', 480, 1000, 1}, {'s', 480, 1010, 2}, {'s', 480, 1020, 3}},
       {"S480:1", "S480:2", "S480:3"},
       {},
       {1000, 1010, 1020}},
      {"duplicate system stamp: each pairs once",
       {{'s', 480, 1000, 1}, {'s', 480, 1000, 2}, {'m', 480, 1000, 3}, {'m', 480, 1000, 4}},
       {"S480:1", "S480:2", "M480:3", "M480:4"}},
      {"duplicate microphone stamp: the second waits for the next system slice",
       {{'s', 480, 1000, 1}, {'m', 480, 1000, 2}, {'m', 480, 1000, 3}, {'s', 480, 1010, 4}},
       {"S480:1", "M480:2", "S480:4", "M480:3"}},
      {"frames past a slice carry over, stamped earlier by their length",
       {{'s', 600, 1000, 1}, {'m', 600, 1000, 2}, {'m', 600, 1012, 3}},
       {"S600:1", "M480:2"},
       {1009},
       {},
       240,
       120},
      {"carried frames pair by the earlier stamp",
       {{'s', 600, 1000, 1}, {'m', 600, 1000, 2}, {'m', 600, 1012, 3}, {'s', 600, 1012, 4}},
       {"S600:1", "M480:2", "S600:4", "M480:2"},
       {},
       {},
       240,
       240},
      {"one buffer, several slices",
       {{'s', 960, 1000, 1}, {'m', 1000, 1000, 2}},
       {"S960:1", "M480:2", "M480:2"},
       {},
       {},
       40},
      {"a stop sends the microphone whole again",
       {{'s', 480, 1000, 1}, {'x'}, {'m', 480, 1000, 2}},
       {"S480:1", "M480:2"},
       {},
       {1000}},
      {"a reset not awaiting system audio never starts pairing",
       {{'R'}, {'m', 480, 1000, 2}, {'s', 480, 1000, 1}, {'m', 480, 1010, 3}},
       {"M480:2", "S480:1", "M480:3"},
       {},
       {1000}},
      {"a reset forgets queues, leftovers and the microphone's lead",
       {{'m', 480, 900, 9}, {'s', 500, 1000, 1}, {'s', 480, 1010, 2}, {'r'}, {'s', 480, 2000, 3}, {'m', 480, 2000, 4}},
       {"M480:9", "S4800:0", "S500:1", "S480:2", "S480:3", "M480:4"}},
  };
  for (const auto& c : cases) {
    SlicePairer pairer(kTarget, nullptr);
    pairer.reset(true);
    Fed fed = feed(pairer, c.steps);
    EXPECT_EQ(fed.delivered, c.delivered) << c.name;
    EXPECT_EQ(fed.microphone, c.microphone) << c.name;
    EXPECT_EQ(fed.system, c.system) << c.name;
    EXPECT_EQ(fed.microphoneLeftover, c.microphoneLeftover) << c.name;
    EXPECT_EQ(fed.systemLeftover, c.systemLeftover) << c.name;
  }
}

// A system source that stops: the microphone's queue holds a second of
// slices, and each slice past that reaches the host unprocessed, oldest first.
TEST(SlicePairer, AStalledSourceNeitherGrowsTheQueueNorSwallowsTheMicrophone) {
  SlicePairer pairer(kTarget, nullptr);
  pairer.reset(true);
  std::vector<Step> steps{{'s', 480, 1000, -1}};
  for (int n = 0; n < 105; ++n) steps.push_back({'m', 480, std::uint64_t(2000 + 10 * n), std::int16_t(n)});
  Fed fed = feed(pairer, steps);
  EXPECT_EQ(fed.delivered, (std::vector<std::string>{"S480:-1", "M480:0", "M480:1", "M480:2", "M480:3", "M480:4"}));
  ASSERT_EQ(fed.microphone.size(), SlicePairer::kMaxQueuedSlices);
  EXPECT_EQ(fed.microphone.front(), 2050u);
  EXPECT_TRUE(fed.system.empty());
}

}  // namespace
}  // namespace soundtap
