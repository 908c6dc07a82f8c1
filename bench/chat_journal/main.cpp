// The operation journal's costs: the latency of one enqueue (its reply waits
// for the record to be flushed to the device) and the replay of a journal of
// 8192 pending operations at open.
//
//   bench_chat_journal [enqueues]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "chat-indexer/src/runtime.hpp"
#include "common/testing/fixtures.hpp"

using namespace chat_indexer;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char** argv) {
  const int enqueues = argc > 1 ? std::atoi(argv[1]) : 1000;
  testing_support::TempDir dir;
  dir.mkdir("root");
  {
    auto index = open_chat_index(dir / "index", dir / "root", ResourceMode::Paused);
    if (!index) return 1;
    std::vector<double> latencies;
    for (int i = 0; i < enqueues; ++i) {
      auto started = Clock::now();
      auto depth = (*index)->enqueue({"sessions/" + std::to_string(i) + "/transcript.jsonl"});
      latencies.push_back(ms(Clock::now() - started));
      if (!depth) return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("enqueue of one path, %d calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", enqueues,
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back());
  }

  testing_support::TempDir replay;
  replay.mkdir("root");
  {
    std::string text = "{\"kind\":\"checkpoint\",\"version\":1,\"nextSequence\":1,\"pending\":[]}\n";
    for (int i = 0; i < 8192; ++i)
      text += "{\"kind\":\"enqueue\",\"version\":1,\"operations\":[{\"sequence\":" + std::to_string(i + 1) +
              ",\"path\":\"sessions/" + std::to_string(i % 4096) + "/transcript.jsonl\"}]}\n";
    replay.write("index/operation-journal-1.ndjson", text);
  }
  auto started = Clock::now();
  auto index = open_chat_index(replay / "index", replay / "root", ResourceMode::Paused);
  const double open_ms = ms(Clock::now() - started);
  if (!index) return 1;
  std::printf("open with 8192 pending operations on 4096 paths: %.1f ms (replayed %llu)\n", open_ms,
              static_cast<unsigned long long>((*index)->status_snapshot().journal_replayed_operations));
  return 0;
}
