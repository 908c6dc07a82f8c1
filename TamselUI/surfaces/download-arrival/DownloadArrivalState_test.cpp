#include "TamselUI/surfaces/download-arrival/DownloadArrivalState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Downloads : ::testing::Test, testing::FakeHost {
  std::shared_ptr<DownloadArrivalState> arrival;

  void SetUp() override {
    start();
    arrival = DownloadArrivalState::make(bridge, queue, pool);
  }
  void TearDown() override {
    arrival.reset();
    pool.waitIdle();
    queue.discardPending();
  }
};

const char* kFlights = R"({"flights":[
  {"flightId":"f1","from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6},"iconUrl":"icon:f1"},
  {"from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6},"iconUrl":"icon:nameless"},
  {"flightId":"f3","to":{"x":3,"y":4,"width":5,"height":6}},
  {"flightId":"f4","from":{"x":1,"y":2}},
  {"flightId":"f5","from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6}},
  "junk"]})";

TEST_F(Downloads, ArrivalKeepsTheFlightsThatDecodeInOrderAndFetchesOnlyTheirIcons) {
  files["icon:f1"] = testing::pngOf(200, 200);
  arrival->connect();
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})"),
                        json(R"({"kind":"state","action":"subscribe","topic":"downloads.arrival","key":"l1"})"),
                    }));
  state("downloads.arrival", "l1", kFlights);
  std::vector<std::string> ids;
  for (const auto& f : arrival->flights.get()) ids.push_back(f.flightId);
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f5"}));
  EXPECT_TRUE(logLines().empty());  // dropped without a word
  settle();
  EXPECT_EQ(fetched(), std::vector<std::string>{"icon:f1"});
  EXPECT_EQ(arrival->images().images->at("f1")->size().width, 96);

  // A body without flights lets every icon go.
  state("downloads.arrival", "l1", R"({"other":1})");
  EXPECT_TRUE(arrival->flights->empty());
  EXPECT_TRUE(arrival->images().images->empty());

  arrival->finish("f1");
  EXPECT_EQ(commands().back(),
            json(R"({"domain":"downloads","action":"arrivalFinished","payload":{"flightId":"f1"}})"));
}

}  // namespace
}  // namespace tamsel_ui
