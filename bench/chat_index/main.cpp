// The chat index on a generated corpus (10,000 transcripts of 40 messages by
// default): indexing throughput per processor-second with pacing switched
// off, search latency p50/p99 over 1,000 queries and peak memory, side by
// side with SQLite FTS5 on the same text.
//
//   bench_chat_index [transcripts] [queries]

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime.hpp"
#include "testing/fixtures.hpp"

using namespace chat_indexer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po", "qua", "der", "fin", "gal"};
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(rng() % 3); k < n; ++k) w += syllables[rng() % 14];
    words.push_back(w);
  }
  return words;
}

std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // A skewed pick, like real text: a few words are common.
    std::size_t idx = static_cast<std::size_t>(std::pow(static_cast<double>(rng() % 10000) / 10000.0, 3) * words.size());
    s += words[std::min(idx, words.size() - 1)];
    s += ' ';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int transcripts = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 1000;
  testing_support::TempDir dir;
  const auto words = vocabulary();
  std::mt19937 rng(11);
  std::vector<std::string> paths;
  std::vector<std::string> all_messages;
  for (int t = 0; t < transcripts; ++t) {
    const std::string rel = "sessions/s" + std::to_string(t) + "/transcript.jsonl";
    std::string text = nlohmann::json{{"_meta", {{"sessionId", "s" + std::to_string(t)}, {"title", sentence(rng, words, 4)},
                                                 {"createdAt", 1}, {"updatedAt", 1700000000000ull}}}}
                           .dump() + "\n";
    for (int m = 0; m < 40; ++m) {
      std::string body = sentence(rng, words, 30);
      all_messages.push_back(body);
      text += nlohmann::json{{"role", m % 2 ? "assistant" : "user"}, {"content", body}}.dump() + "\n";
    }
    dir.write("root/" + rel, text);
    paths.push_back(rel);
  }
  std::printf("corpus: %d transcripts, %zu messages\n", transcripts, all_messages.size());

  auto index = open_chat_index(dir / "index", dir / "root", ResourceMode::Background);
  if (!index) return 1;
  auto& ix = **index;
  const auto cpu0 = process_cpu_time();
  const auto wall0 = Clock::now();
  for (std::size_t i = 0; i < paths.size();) {
    std::vector<std::string> chunk(paths.begin() + i, paths.begin() + std::min(paths.size(), i + 1000));
    if (ix.enqueue(chunk)) {
      i += chunk.size();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  while (ix.status_snapshot().indexed_transcripts < static_cast<std::uint64_t>(transcripts))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu = seconds(process_cpu_time() - cpu0);
  const double wall = seconds(Clock::now() - wall0);
  std::printf("chat index: indexed in %.1f s wall, %.1f processor-s: %.0f transcripts per processor-second, %zu segments\n",
              wall, cpu, transcripts / cpu, static_cast<std::size_t>(ix.status_snapshot().segment_count));

  std::vector<std::string> qs;
  for (int i = 0; i < queries; ++i) qs.push_back(sentence(rng, words, 1 + static_cast<int>(rng() % 3)));
  std::vector<double> lat;
  for (const auto& q : qs) {
    SearchRequest r;
    r.query = q;
    r.limit = 50;
    auto started = Clock::now();
    auto hits = ix.search(r);
    lat.push_back(seconds(Clock::now() - started) * 1000);
    if (!hits) return 1;
  }
  std::sort(lat.begin(), lat.end());
  std::printf("chat index: search p50 %.2f ms, p99 %.2f ms over %d queries; peak memory %ld MiB\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100], queries, peak_rss_mb());
  ix.stop();

  sqlite3* db = nullptr;
  sqlite3_open((dir / "fts.db").c_str(), &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(body)", nullptr, nullptr, nullptr);
  const auto scpu0 = process_cpu_time();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(body) VALUES (?)", -1, &ins, nullptr);
  for (const auto& body : all_messages) {
    sqlite3_bind_text(ins, 1, body.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("sqlite fts5: indexed in %.1f processor-s\n", seconds(process_cpu_time() - scpu0));
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM m WHERE m MATCH ? ORDER BY rank LIMIT 50", -1, &sel, nullptr);
  lat.clear();
  for (const auto& q : qs) {
    std::string match;
    for (const auto& t : tokenize(q)) match += (match.empty() ? "" : " ") + t.text;
    auto started = Clock::now();
    sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW) {
    }
    sqlite3_reset(sel);
    lat.push_back(seconds(Clock::now() - started) * 1000);
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::sort(lat.begin(), lat.end());
  std::printf("sqlite fts5: search p50 %.2f ms, p99 %.2f ms; peak memory %ld MiB (whole process)\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100], peak_rss_mb());
  return 0;
}
