#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/surfaces/find-on-page/NativeRoute_ui_find_on_page.hpp"

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

using testing::json;

struct Find : ::testing::Test, testing::FakeHost {
  std::shared_ptr<FindOnPageState> find;

  void SetUp() override {
    start();
    find = FindOnPageState::make(bridge, queue);
    find->connect();
  }
  void TearDown() override {
    find.reset();
    queue.discardPending();
  }

  void wait(double seconds) {
    clock->advance(seconds);
    queue.runUntilIdle();
  }
  void present(int generation, int focus, const std::string& query, int seed) {
    state("ui.findOnPage", "w1:l1",
          R"({"generation":)" + std::to_string(generation) + R"(,"focus":)" + std::to_string(focus) + R"(,"query":")" +
              query + R"(","selectionSeed":)" + std::to_string(seed) + "}");
  }
  void results(const std::string& query, int count) {
    state(
        "chat.pageFindResults", "l1",
        R"({"query":")" + query + R"(","results":{"amountResults":)" + std::to_string(count) + R"(,"activeMatch":1}})");
  }
  // "action:query" of each "findOnPage" command, and "close" for the other.
  std::vector<std::string> finds() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) {
      if (c["action"].string() == "findOnPage")
        out.push_back(*c["payload"]["action"].string() + ":" + *c["payload"]["query"].string());
      else
        out.push_back(*c["action"].string());
    }
    return out;
  }
};

TEST_F(Find, ConnectSubscribesThePresentationAndTheLayersResults) {
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"ui.findOnPage","key":"w1:l1"})"),
                        json(R"({"kind":"state","action":"subscribe","topic":"chat.pageFindResults","key":"l1"})"),
                    }));
}

TEST_F(Find, TypingSearchesOnce60msAfterTheLastEditWithTheLastText) {
  present(1, 0, "", 0);
  find->edit("c");
  wait(0.020);
  find->edit("ca");
  wait(0.020);
  find->edit("cat");
  wait(0.0599);
  EXPECT_TRUE(commands().empty());
  wait(0.0002);
  EXPECT_EQ(finds(), std::vector<std::string>{"search:cat"});
  EXPECT_EQ(commands()[0]["payload"], json(R"({"generation":1,"query":"cat","action":"search"})"));
  wait(1);
  EXPECT_EQ(commands().size(), 1u);
}

TEST_F(Find, StepsSendTheOwedSearchFirstAndNothingWithoutText) {
  find->next();
  find->previous();
  EXPECT_TRUE(commands().empty());

  find->edit("dog");
  wait(0.030);
  find->next();
  EXPECT_EQ(finds(), std::vector<std::string>{"search:dog"});
  wait(1);
  EXPECT_EQ(finds(), std::vector<std::string>{"search:dog"});  // no deferred one after it
  find->next();
  find->previous();
  find->search();
  EXPECT_EQ(finds(), (std::vector<std::string>{"search:dog", "next:dog", "previous:dog", "search:dog"}));

  find->edit("dog");  // the same text: nothing, results kept
  EXPECT_FALSE(find->searchPending());
  results("dog", 3);
  find->edit("dog");
  EXPECT_TRUE(find->results->has_value());
}

TEST_F(Find, ClearingSearchesAtOnceAndCloseCallsOffTheOwedSearch) {
  find->edit("x");
  find->edit("");
  EXPECT_EQ(finds(), std::vector<std::string>{"search:"});
  wait(1);
  EXPECT_EQ(commands().size(), 1u);
  take();

  find->edit("y");
  find->close();
  wait(1);
  EXPECT_EQ(finds(), std::vector<std::string>{"closeFindOnPage"});
  EXPECT_EQ(commands()[0]["payload"], json(R"({"generation":0})"));
}

TEST_F(Find, PresentationsReplaceTheTextOnlyForANewGenerationOrAnUntypedSeed) {
  std::vector<double> revisions;
  auto watch = find->focusRevision.sink([&](double value) { revisions.push_back(value); });
  present(1, 0, "seed", 0);
  EXPECT_EQ(find->query.get(), "seed");
  EXPECT_EQ(find->generation(), 1);
  EXPECT_EQ(revisions, (std::vector<double>{0, 1}));

  find->edit("typed");
  results("typed", 2);
  present(1, 1, "ignored", 0);  // focus only
  EXPECT_EQ(find->query.get(), "typed");
  EXPECT_TRUE(find->results->has_value());
  EXPECT_EQ(revisions.back(), 2);

  find->edit("typed again");
  results("typed again", 2);
  present(1, 1, "new seed", 5);  // a seed after typing
  EXPECT_EQ(find->query.get(), "typed again");
  EXPECT_TRUE(find->results->has_value());
  EXPECT_EQ(revisions.back(), 2);
  EXPECT_TRUE(find->searchPending());  // the typed text is still owed its search

  present(1, 1, "same again", 5);  // nothing changed
  EXPECT_EQ(revisions.back(), 2);

  present(2, 1, "fresh", 5);  // a new generation
  EXPECT_EQ(find->query.get(), "fresh");
  EXPECT_FALSE(find->results->has_value());
  EXPECT_EQ(revisions.back(), 3);
  EXPECT_FALSE(find->searchPending());
  wait(1);
  EXPECT_TRUE(commands().empty());

  // A new seed while nothing is typed replaces the text.
  present(2, 1, "reseeded", 6);
  EXPECT_EQ(find->query.get(), "reseeded");
  EXPECT_EQ(revisions.back(), 4);

  // A null or undecodable presentation is ignored.
  state("ui.findOnPage", "w1:l1", "null");
  state("ui.findOnPage", "w1:l1", R"({"generation":"x"})");
  EXPECT_EQ(find->generation(), 2);
  EXPECT_EQ(find->query.get(), "reseeded");
}

TEST_F(Find, ResultsCountOnlyForTheTextOnScreen) {
  present(1, 0, "cat", 0);
  results("ca", 9);
  EXPECT_FALSE(find->results->has_value());
  results("cat", 4);
  ASSERT_TRUE(find->results->has_value());
  EXPECT_EQ(find->results.get()->amountResults, 4);
  state("chat.pageFindResults", "l1", R"({"query":"cat","results":{"amountResults":"many"}})");
  EXPECT_FALSE(find->results->has_value());
  results("cat", 5);
  state("chat.pageFindResults", "l1", R"({"results":{"amountResults":1,"activeMatch":1}})");
  EXPECT_EQ(find->results.get()->amountResults, 5);
}

TEST_F(Find, ReloadStateCarriesTheOwedSearchIntoTheSameGenerationOnly) {
  present(3, 0, "", 0);
  find->edit("draft");
  EXPECT_EQ(find->reloadState(), json(R"({"generation":3,"query":"draft","typed":true,"pending":true})"));

  // A new surface after the reload.
  auto saved = find->reloadState();
  find.reset();
  wait(1);
  EXPECT_TRUE(commands().empty());  // the old model's timer died with it
  find = FindOnPageState::make(bridge, queue);
  find->connect();
  find->restore(saved);  // still at generation 0
  EXPECT_EQ(find->query.get(), "");
  wait(1);
  EXPECT_TRUE(commands().empty());

  present(3, 0, "", 0);
  find->restore(saved);
  EXPECT_EQ(find->query.get(), "draft");
  wait(0.0599);
  EXPECT_TRUE(commands().empty());
  wait(0.0002);
  EXPECT_EQ(finds(), std::vector<std::string>{"search:draft"});
  take();

  // Odd members keep the query, fall back for "pending".
  find->restore(json(R"({"generation":3,"query":7,"typed":"yes"})"));
  EXPECT_EQ(find->query.get(), "draft");
  wait(1);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Find, AnOwedSearchSurvivesADisconnectAndIsArmedByTheNextConnect) {
  find->edit("kept");
  find->disconnect();
  wait(1);
  EXPECT_TRUE(commands().empty());
  find->connect();
  wait(0.0601);
  EXPECT_EQ(finds(), std::vector<std::string>{"search:kept"});
}

}  // namespace
}  // namespace tamsel_ui
