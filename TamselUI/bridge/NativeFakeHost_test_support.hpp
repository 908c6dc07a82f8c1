#pragma once
// A fake host for tests that drive a real NativeBridge: it keeps every
// outbound message, parsed, answers with inbound messages, and pumps a main
// queue by hand on a manual clock. Image fetches are answered from `files`;
// image stores decode on the host's pool. The queue and the pool are the
// host's own, or the process's main queue and shared pool for surfaces,
// whose feature states reach those.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/image_codec.hpp"

namespace tamsel_ui::testing {

struct FakeHost {
  FakeHost() : ownQueue_(std::make_unique<dispatch::MainQueue>()), queue(*ownQueue_) {}
  FakeHost(dispatch::MainQueue& mainQueue, dispatch::BackgroundPool& sharedPool) : queue(mainQueue), pool(sharedPool) {}

 private:
  std::unique_ptr<dispatch::MainQueue> ownQueue_;
  // Declared after the queue, so it is joined while the queue still stands.
  std::unique_ptr<dispatch::BackgroundPool> ownPool_;

 public:
  dispatch::MainQueue& queue;
  dispatch::BackgroundPool& pool = *(ownPool_ = std::make_unique<dispatch::BackgroundPool>(2));
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  std::vector<NativeValue> sent;
  std::shared_ptr<NativeBridge> bridge;
  std::map<std::string, std::string> files;  // url → bytes the host answers an image fetch with

  // Binds the queue to the calling thread and opens the first bridge.
  void start(NativeScope scope = NativeScope{"w1", "l1", "p1"}) {
    queue.bindToCurrentThread();
    queue.setClock(clock);
    bridge = makeBridge(std::move(scope));
  }

  std::shared_ptr<NativeBridge> makeBridge(NativeScope scope = NativeScope{"w1", "l1", "p1"}) {
    return NativeBridge::make(
        std::move(scope),
        [this](const std::string& text) {
          auto v = NativeValue::json(text);
          ASSERT_TRUE(v.ok()) << text;
          sent.push_back(*v);
        },
        queue);
  }

  // The messages so far; fetches among them stay open for `settle`.
  std::vector<NativeValue> take() {
    scanFetches();
    answered = 0;
    return std::exchange(sent, {});
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m["kind"].string().value_or("?"));
    return out;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m["kind"].string() == "log") out.push_back(*m["message"].string());
    }
    return out;
  }

  void receive(const std::string& header, std::optional<std::string> body = std::nullopt) {
    auto r = bridge->receive(header, body ? std::optional<std::string_view>(*body) : std::nullopt);
    ASSERT_TRUE(r.ok()) << header << ": " << r.error().description();
  }

  // Delivers a topic snapshot; `extra` is appended to the header's keys.
  void state(const std::string& topic, const std::string& key, std::optional<std::string> body,
             const std::string& extra = "") {
    receive(R"({"kind":"state","topic":")" + topic + R"(","key":")" + key + "\"" + extra + "}", std::move(body));
  }

  int countOf(const std::string& kind) const {
    int n = 0;
    for (const auto& m : sent) n += m["kind"].string() == kind;
    return n;
  }

  void turns(int n) {
    for (int i = 0; i < n; ++i) queue.runTurn();
  }

  // The "command" members of the commands sent: {"domain", "action", "payload"}.
  std::vector<NativeValue> commands() const {
    std::vector<NativeValue> out;
    for (const auto& m : sent)
      if (m["kind"].string() == "command") out.push_back(m["command"]);
    return out;
  }
  // Each command sent as "domain/action".
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(*c["domain"].string() + "/" + *c["action"].string());
    return out;
  }
  // The "query" members of the queries sent.
  std::vector<NativeValue> queries() const {
    std::vector<NativeValue> out;
    for (const auto& m : sent)
      if (m["kind"].string() == "query") out.push_back(m["query"]);
    return out;
  }

  // The URLs of the image fetches sent, in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m["kind"].string() == "image" && m["url"].string()) out.push_back(*m["url"].string());
    return out;
  }
  // How many image fetches were called off.
  int cancels() const {
    int n = 0;
    for (const auto& m : sent) n += m["kind"].string() == "image" && !m["url"].string();
    return n;
  }

  // Answers every image fetch still open (nothing for a URL without a file),
  // then runs queue and pool until nothing is left.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      queue.runUntilIdle();
      pool.waitIdle();
      startFetches();
      auto pending = std::exchange(open, {});
      for (auto& [id, url] : pending) {
        auto file = files.find(url);
        std::string header = R"({"kind":"image","id":")" + id + "\"}";
        auto r = file == files.end() ? bridge->receive(header, std::nullopt) : bridge->receive(header, file->second);
        ASSERT_TRUE(r.ok());
      }
      if (pending.empty() && !queue.hasReadyWork()) return;
    }
  }
  // Runs the queue until the fetches are sent, without answering them.
  void startFetches() {
    queue.runUntilIdle();
    scanFetches();
  }
  void scanFetches() {
    for (std::size_t i = answered; i < sent.size(); ++i) {
      const auto& m = sent[i];
      if (m["kind"].string() == "image" && m["url"].string()) open.emplace_back(*m["id"].string(), *m["url"].string());
    }
    answered = sent.size();
  }
  std::size_t answered = 0;                               // messages already looked at for fetches
  std::vector<std::pair<std::string, std::string>> open;  // fetches not answered yet: id, url

  // The id of the last outbound message of a kind.
  std::string lastId(const std::string& kind) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if ((*it)["kind"].string() == kind) return (*it)["id"].string().value_or("");
    }
    return "";
  }

  // "domain.action" of each outbound query or command, in order.
  std::vector<std::string> requests(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m["kind"].string() != kind) continue;
      const auto request = m[kind];
      out.push_back(request["domain"].string().value_or("?") + "." + request["action"].string().value_or("?"));
    }
    return out;
  }

  // The last outbound query or command for domain.action (null when none).
  NativeValue lastRequest(const std::string& kind, const std::string& domain, const std::string& action) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      const auto request = (*it)[kind];
      if ((*it)["kind"].string() == kind && request["domain"].string() == domain &&
          request["action"].string() == action) {
        return *it;
      }
    }
    return NativeValue();
  }

  // The id of the last outbound query for domain.action ("" when none).
  std::string queryId(const std::string& domain, const std::string& action) const {
    return lastRequest("query", domain, action)["id"].string().value_or("");
  }

  // Answers a query by id; the asker resumes on a later turn.
  void answer(const std::string& id, std::optional<std::string> body) {
    receive(R"({"kind":"query","id":")" + id + "\"}", std::move(body));
  }
  void answerWithError(const std::string& id, const std::string& error) {
    receive(R"({"kind":"query","id":")" + id + R"(","error":")" + error + "\"}");
  }

  // Lets waiting tasks send their queries, answers the last one for
  // domain.action, and lets the asker take the answer.
  void respond(const std::string& domain, const std::string& action, std::optional<std::string> body) {
    queue.runUntilIdle();
    answer(queryId(domain, action), std::move(body));
    queue.runUntilIdle();
  }

  // Runs the main queue and a decoding pool until neither has work left from
  // the other, leaving image fetches unanswered.
  void settle(dispatch::BackgroundPool& pool) {
    queue.runUntilIdle();
    pool.waitIdle();
    queue.runUntilIdle();
  }

  void signal(const std::string& name, std::optional<std::string> body = std::nullopt) {
    receive(R"({"kind":"signal","signal":")" + name + "\"}", std::move(body));
  }
};

inline NativeValue json(std::string_view text) { return *NativeValue::json(text); }

// A PNG of one colour (opaque grey by default); `filled` pixels of it (all
// by default), the rest clear.
inline std::string pngOf(int width, int height, std::uint32_t colour = 0xff5a5a5au,
                         std::optional<std::size_t> filled = {}) {
  ui::Bitmap bitmap(width, height);
  std::fill_n(bitmap.data(), filled.value_or(static_cast<std::size_t>(width) * height), colour);
  auto png = ui::encodePng(bitmap);
  return std::string(png.begin(), png.end());
}

}  // namespace tamsel_ui::testing
