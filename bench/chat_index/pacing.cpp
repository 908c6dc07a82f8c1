// The writer's processor share under pacing: a queue of heavy transcripts is
// indexed in each resource mode for a while, and the process's processor time
// (as the status reports it) is set against the wall time. The modes promise
// 1 % (migration, updates), 2 % (background) and nothing at all (paused).
//
//   bench_chat_index_pacing [seconds per mode]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat-indexer/src/runtime.hpp"
#include "common/testing/fixtures.hpp"

using namespace chat_indexer;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  testing_support::TempDir dir;
  // Transcripts of 20 messages of 4,000 distinct words: far more work than
  // any mode's budget allows in the time given.
  std::string body;
  for (int i = 0; i < 4000; ++i) body += "word" + std::to_string(i) + " ";
  std::vector<std::string> paths;
  for (int t = 0; t < 200; ++t) {
    const std::string rel = "sessions/p" + std::to_string(t) + "/transcript.jsonl";
    std::string text =
        nlohmann::json{
            {"_meta", {{"sessionId", "p" + std::to_string(t)}, {"title", "Load"}, {"createdAt", 1}, {"updatedAt", 2}}}}
            .dump() +
        "\n";
    for (int m = 0; m < 20; ++m) text += nlohmann::json{{"role", "user"}, {"content", body}}.dump() + "\n";
    dir.write("root/" + rel, text);
    paths.push_back(rel);
  }

  std::printf("%-11s %8s %8s %7s %7s %8s\n", "mode", "wall s", "cpu ms", "share", "target", "indexed");
  for (auto mode : {ResourceMode::Migration, ResourceMode::Updates, ResourceMode::Background, ResourceMode::Paused}) {
    const std::string word(resource_mode_word(mode));
    auto index = open_chat_index(dir / ("index-" + word), dir / "root", mode);
    if (!index) return 1;
    const auto started = Clock::now();
    if (!(*index)->enqueue(paths)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto status = (*index)->status_snapshot();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%-11s %8.1f %8llu %6.2f%% %6.0f%% %8llu\n", word.c_str(), wall,
                static_cast<unsigned long long>(status.process_cpu_ms), status.process_cpu_ms / (wall * 10.0),
                processor_rate(mode) / 1e7, static_cast<unsigned long long>(status.indexed_transcripts));
    (*index)->stop();
  }
  return 0;
}
