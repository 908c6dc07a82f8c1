// A surface's coalesced pass, refused a thread it needed (text layout under a
// per-user process limit), is tried again later instead of ending the host.

#include "TamselUI/kit/NativeCoalescedPass.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace tamsel_ui {
namespace {

struct Fixture {
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  dispatch::MainQueue queue;
  Fixture() {
    queue.bindToCurrentThread();
    queue.setClock(clock);
  }
};

const std::system_error kRefused(std::make_error_code(std::errc::resource_unavailable_try_again));

TEST(NativeCoalescedPass, APassRefusedAThreadRunsAgainLaterUntilItRuns) {
  Fixture f;
  NativeCoalescedPass pass;
  int calls = 0, refusals = 2;
  pass.schedule(
      [&] {
        ++calls;
        if (refusals-- > 0) throw kRefused;
      },
      f.queue);
  f.queue.runUntilIdle();
  EXPECT_EQ(calls, 1);
  // Asked again meanwhile: still the one pass.
  pass.schedule([&] { calls += 100; }, f.queue);
  f.queue.runUntilIdle();
  EXPECT_EQ(calls, 1);
  for (int round = 0; round < 4; ++round) {
    f.clock->advance(1);
    f.queue.runUntilIdle();
  }
  EXPECT_EQ(calls, 3);
  // Once it ran, a change schedules a new one.
  pass.schedule([&] { calls += 10; }, f.queue);
  f.queue.runUntilIdle();
  EXPECT_EQ(calls, 13);
}

TEST(NativeCoalescedPass, NothingRunsOnceItsOwnerIsGone) {
  Fixture f;
  int calls = 0;
  {
    NativeCoalescedPass pass;
    pass.schedule(
        [&] {
          ++calls;
          throw kRefused;
        },
        f.queue);
    f.queue.runUntilIdle();
  }
  f.clock->advance(1);
  f.queue.runUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST(NativeCoalescedPass, OtherFailuresAreNotTakenForARefusal) {
  Fixture f;
  NativeCoalescedPass pass;
  pass.schedule([] { throw std::system_error(std::make_error_code(std::errc::invalid_argument)); }, f.queue);
  EXPECT_THROW(f.queue.runUntilIdle(), std::system_error);
  pass.schedule([] { throw std::runtime_error("other"); }, f.queue);
  EXPECT_THROW(f.queue.runUntilIdle(), std::runtime_error);
}

}  // namespace
}  // namespace tamsel_ui
