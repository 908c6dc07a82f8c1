// The chat index on generated corpora (5,000 and 2,000 transcripts of 40
// messages by default, one after the other): indexing throughput per
// processor-second with pacing switched off at build time, search latency
// p50/p99 over 1,000 queries, before and after compaction, and peak memory;
// side by side with SQLite FTS5 indexing the same messages from the same
// files, and plain Xapian (one database, one document per message, top 50 by
// BM25; its indexing also without word positions, as the chat index writes
// its text fields). Each engine runs in a process of its own, so that each
// peak memory figure is its own. Then search as the host sees it: the
// program itself over its protocol, from this process, beside FTS5 and
// plain Xapian each answering the same queries from a process of their own
// over a pipe, one line in and one out; and broad searches of 10, 30 and 60
// words beside the same searches without `broad`. The ratios close each
// corpus.
//
//   bench_chat_index [transcripts[,transcripts...]] [queries]
//
// (`bench_chat_index 3000` times the broad searches on 3,000 transcripts.)
//
// BENCH_SLOWEST=n prints the n slowest queries of each timing; BENCH_QUERIES
// ="a b|c" asks the given queries in place of the generated ones.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <xapian.h>
#include <nlohmann/json.hpp>

#include "chat-indexer/src/runtime.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

using namespace chat_indexer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Each engine's figures, written by its process and read back for the ratios.
void record(const fs::path& dir, const std::string& key, double value) {
  std::ofstream(dir / "figures", std::ios::app) << key << ' ' << value << '\n';
}

double bytes_under(const fs::path& path) {
  if (fs::is_regular_file(path)) return static_cast<double>(fs::file_size(path));
  double n = 0;
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) n += static_cast<double>(e.file_size());
  return n;
}

long peak_rss_mib() {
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
    std::size_t idx =
        static_cast<std::size_t>(std::pow(static_cast<double>(rng() % 10000) / 10000.0, 3) * words.size());
    s += words[std::min(idx, words.size() - 1)];
    s += ' ';
  }
  return s;
}

struct Latency {
  double p50, p99;
};

Latency time_queries(const std::vector<std::string>& queries, const std::function<bool(const std::string&)>& run) {
  std::vector<double> ms;
  std::vector<std::pair<double, std::string>> slowest;
  for (const auto& q : queries) {
    const auto started = Clock::now();
    if (!run(q)) std::exit(1);
    ms.push_back(seconds(Clock::now() - started) * 1000);
    slowest.emplace_back(ms.back(), q);
  }
  // The queries behind the tail, for a profile of them (BENCH_SLOWEST=n).
  if (const char* n = std::getenv("BENCH_SLOWEST")) {
    std::sort(slowest.rbegin(), slowest.rend());
    for (std::size_t i = 0; i < slowest.size() && i < static_cast<std::size_t>(std::atoi(n)); ++i)
      std::printf("  slow: %.2f ms \"%s\"\n", slowest[i].first, slowest[i].second.c_str());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// Runs `body` in a child process and waits for it.
bool in_child(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the searches' time goes, measured in a pass of its own (the clocks
// it reads cost time too): over every query, and over the slowest 1%.
void print_phases(ChatIndex& ix, const std::vector<std::string>& queries) {
  std::vector<SearchPhases> each;
  for (const auto& q : queries) {
    SearchRequest r;
    r.query = q;
    r.limit = 50;
    SearchPhases phases;
    if (!ix.search(r, &phases)) std::exit(1);
    each.push_back(phases);
  }
  std::sort(each.begin(), each.end(), [](const auto& a, const auto& b) { return a.total > b.total; });
  auto print = [](const char* what, const std::vector<SearchPhases>& list) {
    SearchPhases sum;
    for (const auto& p : list) {
      sum.phrase_checks += p.phrase_checks;
      sum.file_filters += p.file_filters;
      sum.column_filters += p.column_filters;
      sum.filter_rejects += p.filter_rejects;
      sum.text_scans += p.text_scans;
      sum.hits += p.hits;
      sum.total += p.total;
      sum.filters += p.filters;
      sum.texts += p.texts;
      sum.hit_reads += p.hit_reads;
    }
    const double n = static_cast<double>(list.size());
    auto ms = [n](std::chrono::nanoseconds d) { return seconds(d) * 1000 / n; };
    std::printf(
        "phases:      %s, per search: %.2f ms; retrieval and ranking %.2f ms; phrase checks %.0f, their pair filters "
        "%.2f ms (%.0f from the pairs file, %.0f from the column, %.0f rejected), text scans %.0f in %.2f ms; hits "
        "%.0f read with their snippets in %.2f ms\n",
        what, ms(sum.total), ms(sum.total - sum.filters - sum.texts - sum.hit_reads), sum.phrase_checks / n,
        ms(sum.filters), sum.file_filters / n, sum.column_filters / n, sum.filter_rejects / n, sum.text_scans / n,
        ms(sum.texts), sum.hits / n, ms(sum.hit_reads));
  };
  print("every query", each);
  print("slowest 1%",
        std::vector<SearchPhases>(each.begin(), each.begin() + std::max<std::size_t>(1, each.size() / 100)));
}

int run_chat_index(const fs::path& dir, const std::vector<std::string>& paths,
                   const std::vector<std::string>& queries) {
  // Migration mode: no compaction while the corpus is indexed.
  auto index = open_chat_index(dir / "index", dir / "root", ResourceMode::Migration);
  if (!index) return 1;
  auto& ix = **index;
  const auto cpu0 = process_cpu_time();
  const auto wall0 = Clock::now();
  for (std::size_t i = 0; i < paths.size();) {
    std::vector<std::string> chunk(paths.begin() + i, paths.begin() + std::min(paths.size(), i + 1000));
    if (ix.enqueue(chunk))
      i += chunk.size();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (ix.status_snapshot().indexed_transcripts < paths.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu = seconds(process_cpu_time() - cpu0);
  const double wall = seconds(Clock::now() - wall0);
  std::printf(
      "chat index:  indexed in %.1f s wall, %.1f processor-s: %.0f transcripts per processor-second; %llu segments; "
      "peak memory so far %ld MiB\n",
      wall, cpu, paths.size() / cpu, static_cast<unsigned long long>(ix.status_snapshot().segment_count),
      peak_rss_mib());

  auto search = [&](const std::string& q) {
    SearchRequest r;
    r.query = q;
    r.limit = 50;
    return ix.search(r).ok();
  };
  record(dir, "chat.cpu", cpu);
  auto before = time_queries(queries, search);
  std::printf(
      "chat index:  search p50 %.2f ms, p99 %.2f ms over %zu queries (limit 50) on the segments as committed; "
      "peak memory so far %ld MiB\n",
      before.p50, before.p99, queries.size(), peak_rss_mib());

  // Background mode, idle: compaction merges until it settles.
  const auto ccpu0 = process_cpu_time();
  const auto cwall0 = Clock::now();
  ix.set_resource_mode(ResourceMode::Background);
  while (ix.status_snapshot().compaction_state != CompactionState::Settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto st = ix.status_snapshot();
  std::printf(
      "chat index:  compaction: %llu merges in %.1f s wall (with what was left of the 1.5 s idle wait), %.1f "
      "processor-s; %llu segments\n",
      static_cast<unsigned long long>(st.compaction_count), seconds(Clock::now() - cwall0),
      seconds(process_cpu_time() - ccpu0), static_cast<unsigned long long>(st.segment_count));
  auto after = time_queries(queries, search);
  std::printf("chat index:  search p50 %.2f ms, p99 %.2f ms after compaction\n", after.p50, after.p99);
  print_phases(ix, queries);
  record(dir, "chat.p50", after.p50);
  record(dir, "chat.p99", after.p99);
  record(dir, "chat.bytes", bytes_under(dir / "index"));
  record(dir, "chat.rss", static_cast<double>(peak_rss_mib()));
  std::printf("chat index:  peak memory %ld MiB\n", peak_rss_mib());
  ix.stop();
  return 0;
}

// Each message of the transcripts with its session, read as the chat index
// reads them.
void for_each_message(const fs::path& dir, const std::vector<std::string>& paths,
                      const std::function<void(const std::string&, const std::string&)>& message) {
  std::string line;
  for (const auto& rel : paths) {
    std::ifstream in(dir / "root" / rel);
    std::string session;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("_meta")) {
        session = j["_meta"]["sessionId"];
        continue;
      }
      message(session, j["content"].get<std::string>());
    }
  }
}

int run_sqlite(const fs::path& dir, const std::vector<std::string>& paths, const std::vector<std::string>& queries) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "fts.db").c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE VIRTUAL TABLE m USING fts5(session UNINDEXED, body)", nullptr, nullptr, nullptr);
  const auto cpu0 = process_cpu_time();
  const auto wall0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(session, body) VALUES (?, ?)", -1, &ins, nullptr);
  for_each_message(dir, paths, [&](const std::string& session, const std::string& body) {
    sqlite3_bind_text(ins, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  });
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double cpu = seconds(process_cpu_time() - cpu0);
  std::printf("sqlite fts5: indexed in %.1f s wall, %.1f processor-s: %.0f transcripts per processor-second\n",
              seconds(Clock::now() - wall0), cpu, paths.size() / cpu);
  record(dir, "fts.cpu", cpu);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT session, snippet(m, 1, '<', '>', '...', 20) FROM m WHERE m MATCH ? ORDER BY rank LIMIT 50",
                     -1, &sel, nullptr);
  auto lat = time_queries(queries, [&](const std::string& q) {
    std::string match;
    for (const auto& t : tokenize(q)) match += (match.empty() ? "" : " ") + t.text;
    sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW) {}
    sqlite3_reset(sel);
    return true;
  });
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::printf("sqlite fts5: search p50 %.2f ms, p99 %.2f ms (one row per message, ranked by bm25, with snippets)\n",
              lat.p50, lat.p99);
  std::printf("sqlite fts5: peak memory %ld MiB\n", peak_rss_mib());
  record(dir, "fts.p50", lat.p50);
  record(dir, "fts.p99", lat.p99);
  record(dir, "fts.bytes", bytes_under(dir / "fts.db"));
  return 0;
}

// Plain Xapian over the same messages into `name`, one document each, with
// or without word positions; the processor-seconds it took.
double index_plain_xapian(const fs::path& dir, const std::vector<std::string>& paths, const std::string& name,
                          bool positions) {
  const auto cpu0 = process_cpu_time();
  Xapian::WritableDatabase db((dir / name).string(), Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator terms;
  for_each_message(dir, paths, [&](const std::string& session, const std::string& body) {
    Xapian::Document doc;
    terms.set_document(doc);
    if (positions)
      terms.index_text(body);
    else
      terms.index_text_without_positions(body);
    doc.add_value(0, session);
    db.add_document(doc);
  });
  db.commit();
  db.close();
  return seconds(process_cpu_time() - cpu0);
}

int run_xapian(const fs::path& dir, const std::vector<std::string>& paths, const std::vector<std::string>& queries) {
  const double cpu = index_plain_xapian(dir, paths, "xapian", true);
  std::printf("xapian:      indexed in %.1f processor-s (one database, one document per message)\n", cpu);
  record(dir, "xapian.cpu", cpu);
  Xapian::Database db((dir / "xapian").string());
  Xapian::QueryParser parser;
  parser.set_database(db);
  parser.set_default_op(Xapian::Query::OP_AND);
  auto lat = time_queries(queries, [&](const std::string& q) {
    Xapian::Enquire enquire(db);
    enquire.set_query(parser.parse_query(q));
    const Xapian::MSet mset = enquire.get_mset(0, 50);
    for (auto it = mset.begin(); it != mset.end(); ++it) (void)it.get_document().get_value(0);
    return true;
  });
  std::printf("xapian:      search p50 %.2f ms, p99 %.2f ms (top 50 by BM25)\n", lat.p50, lat.p99);
  record(dir, "xapian.p50", lat.p50);
  record(dir, "xapian.p99", lat.p99);
  record(dir, "xapian.bytes", bytes_under(dir / "xapian"));
  return 0;
}

// Plain Xapian as above without word positions (as the chat index writes
// its text fields): indexing time and size only.
int run_xapian_without_positions(const fs::path& dir, const std::vector<std::string>& paths) {
  const double cpu = index_plain_xapian(dir, paths, "xapian-np", false);
  std::printf("xapian:      without positions indexed in %.1f processor-s\n", cpu);
  record(dir, "xapian-np.cpu", cpu);
  record(dir, "xapian-np.bytes", bytes_under(dir / "xapian-np"));
  return 0;
}

// ---- search from another process -------------------------------------------
//
// A peer answers one query line with one JSON line on standard output, as
// the program answers a search request, and runs at the program's nice 10,
// so that the rest of the machine's load weighs on each alike.

int serve_fts5(const fs::path& dir) {
  setpriority(PRIO_PROCESS, 0, 10);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "fts.db").c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT session, snippet(m, 1, '<', '>', '...', 20) FROM m WHERE m MATCH ? ORDER BY rank LIMIT 50",
                     -1, &sel, nullptr);
  std::string q;
  while (std::getline(std::cin, q)) {
    std::string match;
    for (const auto& t : tokenize(q)) match += (match.empty() ? "" : " ") + t.text;
    sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    nlohmann::json results = nlohmann::json::array();
    while (sqlite3_step(sel) == SQLITE_ROW)
      results.push_back({{"sessionId", reinterpret_cast<const char*>(sqlite3_column_text(sel, 0))},
                         {"snippet", reinterpret_cast<const char*>(sqlite3_column_text(sel, 1))}});
    sqlite3_reset(sel);
    std::cout << nlohmann::json{{"results", results}}.dump() << std::endl;
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  return 0;
}

int serve_xapian(const fs::path& dir) {
  setpriority(PRIO_PROCESS, 0, 10);
  Xapian::Database db((dir / "xapian").string());
  Xapian::QueryParser parser;
  parser.set_database(db);
  parser.set_default_op(Xapian::Query::OP_AND);
  std::string q;
  while (std::getline(std::cin, q)) {
    Xapian::Enquire enquire(db);
    enquire.set_query(parser.parse_query(q));
    const Xapian::MSet mset = enquire.get_mset(0, 50);
    nlohmann::json results = nlohmann::json::array();
    for (auto it = mset.begin(); it != mset.end(); ++it)
      results.push_back({{"sessionId", it.get_document().get_value(0)}});
    std::cout << nlohmann::json{{"results", results}}.dump() << std::endl;
  }
  return 0;
}

// Round trips of one line each to `child`; p50 and p99 in milliseconds.
Latency time_round_trips(testing_support::Child& child, const std::vector<std::string>& lines) {
  std::vector<double> ms;
  for (const auto& line : lines) {
    const auto started = Clock::now();
    child.write(line + "\n");
    if (!child.read_line(std::chrono::minutes(10))) std::exit(1);
    ms.push_back(seconds(Clock::now() - started) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

std::string search_line(std::uint64_t id, const std::string& query, bool broad, int limit = 50) {
  return nlohmann::json{{"id", id},
                        {"protocolVersion", 1},
                        {"method", "search"},
                        {"params", {{"query", query}, {"limit", limit}, {"broad", broad}}}}
      .dump();
}

// The program over its protocol, and the peers from processes of their own.
bool run_protocol(const fs::path& dir, const std::vector<std::string>& queries, const std::vector<std::string>& words,
                  std::map<std::string, double>& f) {
  testing_support::Child program({CHAT_INDEXER_UNPACED_BIN});
  program.write(nlohmann::json{{"id", 0},
                               {"protocolVersion", 1},
                               {"method", "initialize"},
                               {"params",
                                {{"indexDir", (dir / "index").string()},
                                 {"transcriptRoot", (dir / "root").string()},
                                 {"resourceMode", "paused"}}}}
                    .dump() +
                "\n");
  if (!program.read_line(std::chrono::minutes(1))) return false;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < queries.size(); ++i) lines.push_back(search_line(i + 1, queries[i], false));
  const Latency chat = time_round_trips(program, lines);

  // Broad searches of many words, and the same without broad; with one hit
  // as well, where the matching is nearly all the work (a hit's document
  // and snippet cost the same either way, and broad finds hits where the
  // conjunction of many words finds none).
  std::mt19937 rng(17);
  for (int limit : {50, 1}) {
    for (int n : {10, 30, 60}) {
      std::vector<std::string> broad, plain;
      for (int i = 0; i < 20; ++i) {
        std::string q;
        for (int k = 0; k < n; ++k) q += words[rng() % 4000] + " ";
        broad.push_back(search_line(i, q, true, limit));
        plain.push_back(search_line(i, q, false, limit));
      }
      const Latency b = time_round_trips(program, broad), p = time_round_trips(program, plain);
      std::printf(
          "protocol:    %d words, limit %d: broad p50 %.2f ms, p99 %.2f ms; without broad p50 %.2f ms, p99 %.2f ms "
          "(%.2fx)\n",
          n, limit, b.p50, b.p99, p.p50, p.p99, b.p50 / p.p50);
    }
  }
  testing_support::Child fts({"/proc/self/exe", "--serve-fts5", dir.string()});
  const Latency fts_lat = time_round_trips(fts, queries);
  testing_support::Child xapian({"/proc/self/exe", "--serve-xapian", dir.string()});
  const Latency xapian_lat = time_round_trips(xapian, queries);
  std::printf(
      "protocol:    search from another process: the program p50 %.2f ms, p99 %.2f ms; FTS5 p50 %.2f ms, p99 %.2f "
      "ms; plain Xapian p50 %.2f ms, p99 %.2f ms\n",
      chat.p50, chat.p99, fts_lat.p50, fts_lat.p99, xapian_lat.p50, xapian_lat.p99);
  f["protocol.chat.p50"] = chat.p50;
  f["protocol.chat.p99"] = chat.p99;
  f["protocol.fts.p50"] = fts_lat.p50;
  f["protocol.xapian.p99"] = xapian_lat.p99;
  return true;
}

// One corpus of `transcripts`: every engine's figures and the ratios.
bool run_corpus(int transcripts, int query_count) {
  testing_support::TempDir dir;
  const auto words = vocabulary();
  std::mt19937 rng(11);
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  for (int t = 0; t < transcripts; ++t) {
    const std::string rel = "sessions/s" + std::to_string(t) + "/transcript.jsonl";
    std::string text = nlohmann::json{{"_meta",
                                       {{"sessionId", "s" + std::to_string(t)},
                                        {"title", sentence(rng, words, 4)},
                                        {"createdAt", 1},
                                        {"updatedAt", 1700000000000ull - t * 60000ull}}}}
                           .dump() +
                       "\n";
    for (int m = 0; m < 40; ++m)
      text +=
          nlohmann::json{{"role", m % 2 ? "assistant" : "user"}, {"content", sentence(rng, words, 30)}}.dump() + "\n";
    bytes += text.size();
    dir.write("root/" + rel, text);
    paths.push_back(rel);
  }
  std::vector<std::string> queries;
  for (int i = 0; i < query_count; ++i) queries.push_back(sentence(rng, words, 1 + static_cast<int>(rng() % 3)));
  // Given queries in place of the generated ones (BENCH_QUERIES="a b|c"),
  // each asked as many times, to profile them.
  if (const char* given = std::getenv("BENCH_QUERIES")) {
    std::vector<std::string> list;
    for (std::string_view rest = given; !rest.empty();) {
      const std::size_t bar = std::min(rest.find('|'), rest.size());
      list.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(std::min(bar + 1, rest.size()));
    }
    for (int i = 0; i < query_count; ++i) queries[i] = list[i % list.size()];
  }
  std::printf("corpus: %d transcripts of 40 messages, %.1f MiB of transcript files; %d queries of 1 to 3 words\n",
              transcripts, bytes / 1048576.0, query_count);
  const fs::path root = dir.path();
  const bool ok = in_child([&] { return run_chat_index(root, paths, queries); }) &&
                  in_child([&] { return run_sqlite(root, paths, queries); }) &&
                  in_child([&] { return run_xapian(root, paths, queries); }) &&
                  in_child([&] { return run_xapian_without_positions(root, paths); });
  if (!ok) return false;
  std::map<std::string, double> f;
  std::ifstream figures(root / "figures");
  std::string key;
  double value;
  while (figures >> key >> value) f[key] = value;
  if (!run_protocol(root, queries, words, f)) return false;
  const double mib = bytes / 1048576.0;
  std::printf(
      "ratios:      indexing %.2f MB per processor-second against FTS5's %.2f (%.2fx); index %.2fx the transcripts "
      "(FTS5 %.2fx, Xapian %.2fx); search p99 %.2fx plain Xapian's p99 (goal <= 4), p50 %.2fx FTS5's p50 (goal <= 2); "
      "peak memory %.0f MiB\n",
      mib / f["chat.cpu"], mib / f["fts.cpu"], f["fts.cpu"] / f["chat.cpu"], f["chat.bytes"] / bytes,
      f["fts.bytes"] / bytes, f["xapian.bytes"] / bytes, f["chat.p99"] / f["xapian.p99"], f["chat.p50"] / f["fts.p50"],
      f["chat.rss"]);
  std::printf(
      "ratios:      from another process: search p99 %.2fx plain Xapian's p99 (goal <= 4), p50 %.2fx FTS5's p50 "
      "(goal <= 2)\n",
      f["protocol.chat.p99"] / f["protocol.xapian.p99"], f["protocol.chat.p50"] / f["protocol.fts.p50"]);
  std::printf(
      "ratios:      plain Xapian indexing %.2fx FTS5's MB per processor-second with positions, %.2fx without "
      "(index %.2fx the transcripts without); the chat index %.2fx plain Xapian without positions\n",
      f["fts.cpu"] / f["xapian.cpu"], f["fts.cpu"] / f["xapian-np.cpu"], f["xapian-np.bytes"] / bytes,
      f["xapian-np.cpu"] / f["chat.cpu"]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve-fts5") return serve_fts5(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--serve-xapian") return serve_xapian(argv[2]);
  const std::string sizes = argc > 1 ? argv[1] : "5000,2000";
  const int query_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  for (std::string_view rest = sizes; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (!run_corpus(std::atoi(std::string(rest.substr(0, comma)).c_str()), query_count)) return 1;
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return 0;
}
