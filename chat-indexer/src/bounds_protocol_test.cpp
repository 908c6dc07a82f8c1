// The work of one request stays bounded, through the built program: each
// check doubles an input and compares the processor times the program
// reports (never an absolute limit), or looks at its peak memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "chat-indexer/src/test_support.hpp"
#include "common/testing/cpu_time.hpp"

namespace chat_indexer {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Doubling an input may take a little more than twice the time (caches,
// a busy machine), never the four times a square would.
constexpr double kDoubled = 3.0;
// What the scheduler's reading of a thread's processor time may be off by,
// read twice.
constexpr double kResolution = 0.002;

class Program {
 public:
  Program(const fs::path& index, const fs::path& root, const std::string& mode = "migration")
      : child_({CHAT_INDEXER_UNPACED_BIN}) {
    auto reply =
        call("initialize", {{"indexDir", index.string()}, {"transcriptRoot", root.string()}, {"resourceMode", mode}});
    EXPECT_EQ(reply["ok"], true) << reply;
  }

  Json call(const std::string& method, const Json& params = nullptr) {
    child_.write(test::request(++id_, method, params));
    auto line = child_.read_line(600s);
    return line ? Json::parse(*line) : Json();
  }
  Json status() { return call("status")["result"]; }
  // One request line as it stands (its line feed included) and its reply.
  Json raw(std::string_view line) {
    child_.write(line);
    auto reply = child_.read_line(600s);
    return reply ? Json::parse(*reply) : Json();
  }

  // The processor time the program's request thread (its main thread)
  // spent on a request, in seconds, the least of a few: the work itself,
  // which a busy machine stretches in wall time but not in processor time,
  // and none of what the writer and the other threads do meanwhile, which
  // on a loaded machine made most of a small request's figure.
  double seconds(const std::string& method, const Json& params, Json* reply = nullptr) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const double before = testing_support::task_cpu_ms(child_.pid(), child_.pid());
      Json r = call(method, params);
      best = std::min(best, (testing_support::task_cpu_ms(child_.pid(), child_.pid()) - before) / 1000);
      if (reply) *reply = std::move(r);
    }
    return best;
  }

  // Polls the status until `done` holds.
  template <typename Done>
  Json wait_for(Done done) {
    Json s = status();
    for (auto deadline = Clock::now() + 600s; !done(s) && Clock::now() < deadline; s = status())
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(done(s)) << s;
    return s;
  }

 private:
  testing_support::Child child_;
  std::uint64_t id_ = 0;
};

std::string header(const std::string& session, const std::string& title = "Notes", Json extra = Json::object()) {
  Json meta{{"sessionId", session}, {"title", title}, {"createdAt", 5}, {"updatedAt", 1700000000000ull}};
  meta.update(extra);
  return Json{{"_meta", meta}}.dump() + "\n";
}

std::string message(const std::string& role, const std::string& text, Json extra = Json::object()) {
  Json m{{"role", role}, {"content", text}, {"id", "m"}, {"messageIndex", 0}};
  m.update(extra);
  return m.dump() + "\n";
}

std::vector<std::string> sessions_of(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& r : reply["result"]["results"]) out.push_back(r["sessionId"]);
  return out;
}

class Bounds : public testing::Test {
 protected:
  fs::path transcript(const std::string& name) { return dir_ / "root/sessions" / name / "transcript.jsonl"; }
  std::string rel(const std::string& name) { return "sessions/" + name + "/transcript.jsonl"; }
  test::ScratchDir dir_;
};

// A broad search's cost grows with its words, not with their square: with
// four times the words it takes about four times the time, and with `broad`
// about the time without it.
TEST_F(Bounds, BroadSearchGrowsWithItsWords) {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0; k < 3; ++k) w += "bcdfgklmnprstvz"[rng() % 15], w += "aeiou"[rng() % 5];
    words.push_back(w);
  }
  std::vector<std::string> paths;
  for (int t = 0; t < 400; ++t) {
    std::string text = header("s" + std::to_string(t), words[rng() % 300] + " " + words[rng() % 300]);
    for (int m = 0; m < 8; ++m) {
      std::string body;
      for (int k = 0; k < 40; ++k) body += words[rng() % words.size()] + " ";
      text += message(m % 2 ? "assistant" : "user", body);
    }
    test::write_file(transcript("t" + std::to_string(t)), text);
    paths.push_back(rel("t" + std::to_string(t)));
  }
  Program p(dir_ / "index", dir_ / "root");
  ASSERT_EQ(p.call("enqueue", {{"paths", paths}})["ok"], true);
  p.wait_for([](const Json& j) { return j["indexedTranscripts"] == 400; });

  auto query = [&](std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += words[(i * 37) % words.size()] + " ";
    return q;
  };
  // Taken in turns, so that whatever else the machine does falls on each.
  double broad16 = 1e9, broad32 = 1e9, broad64 = 1e9, plain32 = 1e9;
  for (int i = 0; i < 3; ++i) {
    for (auto [n, broad, best] : {std::tuple{16, true, &broad16}, std::tuple{32, true, &broad32},
                                  std::tuple{64, true, &broad64}, std::tuple{32, false, &plain32}}) {
      Json reply;
      // One hit: the hits' snippets cost the same either way, and the
      // matching is what grows with the words.
      *best = std::min(*best, p.seconds("search", {{"query", query(n)}, {"broad", broad}, {"limit", 1}}, &reply));
      EXPECT_EQ(reply["ok"], true) << reply;
    }
  }
  // Four times the words, so that a busy machine's noise over a few
  // milliseconds cannot pass for growth: four times the time, not sixteen.
  EXPECT_LT(broad64, kDoubled * kDoubled * broad16 + kResolution) << broad16 << " s, then " << broad64 << " s";
  EXPECT_LT(broad32, 3 * plain32 + kResolution) << "broad " << broad32 << " s, without " << plain32 << " s";
}

// A word's prefix reading stands for at most the 64 commonest terms of its
// field that begin with it. Without that cap a one-letter word, the
// beginning of a good part of the index's words, cost a search every such
// term's postings, and broad every term's list open at once (1.5 GB in ten
// seconds at 1,000 transcripts): the cost grew with the words the index
// holds. Here the same transcripts are written from 1,500 words and from
// 24,000: a search of 32 letters, broad or not, costs about the same
// processor time and memory on both. A beginning then finds the documents
// that hold its commonest words, not one that holds only a rarer one.
TEST_F(Bounds, OneLetterWordsExpandToTheirCommonestTerms) {
  std::string letters;
  for (const char c : std::string("abcdefghijklmnopqrstuvwxyz012345")) letters += std::string(1, c) + " ";
  struct Costs {
    double broad = 1e9, plain = 1e9;
    std::uint64_t memory = 0;
  };
  auto costs_over = [&](std::size_t vocabulary, const std::string& name) {
    std::mt19937 rng(9);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < vocabulary; ++i) {
      std::string w;
      for (int k = 0, n = 4 + static_cast<int>(rng() % 6); k < n; ++k) w += static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
    const fs::path root = dir_ / name;
    std::vector<std::string> paths;
    auto add = [&](const std::string& session, const std::string& text) {
      test::write_file(root / "sessions" / session / "transcript.jsonl", text);
      paths.push_back(rel(session));
    };
    for (int t = 0; t < 300; ++t) {
      std::string text = header("s" + std::to_string(t), words[rng() % words.size()]);
      for (int m = 0; m < 8; ++m) {
        std::string body;
        for (int k = 0; k < 40; ++k) body += words[rng() % words.size()] + " ";
        text += message(m % 2 ? "assistant" : "user", body);
      }
      add("t" + std::to_string(t), text);
    }
    // A hundred words that begin alike, each in one transcript.
    for (int t = 0; t < 100; ++t) {
      char rare[16];
      std::snprintf(rare, sizeof rare, "qqz%03d", t);
      add("q" + std::to_string(t), header("q" + std::to_string(t)) + message("user", rare));
    }
    Program p(dir_ / (name + "-index"), root);
    EXPECT_EQ(p.call("enqueue", {{"paths", paths}})["ok"], true);
    p.wait_for([&](const Json& j) { return j["indexedTranscripts"] == paths.size(); });
    Costs costs;
    const auto idle = p.status()["peakRssBytes"].get<std::uint64_t>();
    for (int i = 0; i < 2; ++i) {
      Json reply;
      costs.broad = std::min(costs.broad, p.seconds("search", {{"query", letters}, {"broad", true}}, &reply));
      EXPECT_EQ(reply["ok"], true) << reply;
      costs.plain = std::min(costs.plain, p.seconds("search", {{"query", letters}}, &reply));
      EXPECT_EQ(reply["ok"], true) << reply;
    }
    costs.memory = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;

    // "qqz0" begins a hundred words, each in one transcript: it stands for
    // the first 64 in byte order. Each of them is still found by itself.
    auto found = sessions_of(p.call("search", {{"query", "qqz0"}, {"limit", 100}}));
    std::sort(found.begin(), found.end());
    std::vector<std::string> first;
    for (int t = 0; t < 64; ++t) first.push_back("q" + std::to_string(t));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(found, first);
    EXPECT_EQ(sessions_of(p.call("search", {{"query", "qqz099"}})), (std::vector<std::string>{"q99"}));
    return costs;
  };
  const Costs few = costs_over(1500, "few"), many = costs_over(24000, "many");
  EXPECT_LT(many.broad, 3 * few.broad + kResolution) << "broad: " << few.broad << " s, then " << many.broad << " s";
  EXPECT_LT(many.plain, 3 * few.plain + kResolution) << few.plain << " s, then " << many.plain << " s";
  EXPECT_LT(many.memory, few.memory + (128u << 20)) << few.memory << " bytes, then " << many.memory;
}

// A query past its bound is refused as invalid params, at once and without
// the memory its words would take, whatever its length.
TEST_F(Bounds, QueriesPastTheirBoundAreRefused) {
  test::write_file(transcript("a"), header("sa") + message("user", "alpha words"));
  Program p(dir_ / "index", dir_ / "root");
  p.call("enqueue", {{"paths", {rel("a")}}});
  p.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1; });

  auto words = [](std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += (i ? " w" : "w") + std::to_string(i % 1000);
    return q;
  };
  const Json ok{{"matches", Json::array()}, {"status", "ok"}};
  const Json find_transcript{{"sessionId", "sa"}, {"path", rel("a")}, {"transcriptRevision", 0}};
  struct Case {
    const char* name;
    std::string query;
    bool accepted;
  } cases[] = {
      {"64 words", words(64), true},
      {"65 words", words(65), false},
      {"4,096 bytes", std::string(4096, '.'), true},
      {"4,097 bytes", std::string(4097, '.'), false},
      {"one word of 4,097 bytes", std::string(4097, 'x'), false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"search", "findMessages"}) {
      Json params{{"query", c.query}};
      if (std::string(method) == "findMessages") params["messages"] = Json::array();
      auto reply = p.call(method, params);
      EXPECT_EQ(reply["ok"], c.accepted) << c.name << " " << method << reply;
      if (!c.accepted) { EXPECT_EQ(reply["error"]["message"], "invalid request params") << c.name; }
    }
  }
  Json find = find_transcript;
  find["query"] = words(65);
  EXPECT_EQ(p.call("findTranscript", find)["error"]["message"], "invalid request params");

  const auto idle = p.status()["peakRssBytes"].get<std::uint64_t>();
  Json reply;
  EXPECT_EQ(p.call("search", {{"query", words(200000)}, {"broad", true}})["error"]["code"], "invalidRequest");
  const auto peak = p.status()["peakRssBytes"].get<std::uint64_t>();
  EXPECT_LT(peak - idle, 100u << 20) << "a 200,000-word query took " << (peak - idle) << " bytes";
  // Lines of 2.4 and 9.4 MB, a quarter and the whole: refusing a line of a
  // MB took a few milliseconds, which a busy machine stretched past the bound.
  const double quarter = p.seconds("search", {{"query", words(400000)}, {"broad", true}});
  const double whole = p.seconds("search", {{"query", words(1600000)}, {"broad", true}}, &reply);
  EXPECT_EQ(reply["error"]["code"], "invalidRequest") << reply;
  EXPECT_LT(whole, kDoubled * kDoubled * quarter + kResolution) << quarter << " s, then " << whole << " s";
  EXPECT_EQ(sessions_of(p.call("search", {{"query", "alpha"}})), (std::vector<std::string>{"sa"}));
}

// Find over text beyond ASCII costs time linear in the text.
TEST_F(Bounds, FindBeyondAsciiIsLinear) {
  struct Script {
    const char* name;
    std::string piece;  // repeated to the size
    std::string query;
  } scripts[] = {
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 ", "\xE6\x96\x87\xE7\xAB\xA0"},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 ",
       "\xD0\xBC\xD0\xB8\xD1\x80"},
  };
  fs::create_directories(dir_ / "root");
  for (const auto& script : scripts) {
    auto text_of = [&](std::size_t bytes) {
      std::string t;
      while (t.size() < bytes) t += script.piece;
      return t;
    };
    // Four times the text, so that a linear find (four times the time, up to
    // nine on a busy machine) and a product of the two (sixteen) stand apart;
    // with twice the text a busy machine once took 2.65 times the time.
    const std::string small = text_of(1000000), large = text_of(4000000);
    const Json revision{{"transcriptRevision", 1}};
    test::write_file(transcript(std::string(script.name) + "1"),
                     header("s1", "Notes", revision) + message("user", small));
    test::write_file(transcript(std::string(script.name) + "2"),
                     header("s2", "Notes", revision) + message("user", large));
    Program p(dir_ / "index", dir_ / "root");
    auto find = [&](const char* session, const std::string& path) {
      Json reply;
      const double s = p.seconds(
          "findTranscript",
          {{"sessionId", session}, {"path", path}, {"query", script.query}, {"transcriptRevision", 1}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"].size(), 1u) << script.name << reply;
      return s;
    };
    // Taken in turns, so that whatever else the machine does falls on both.
    double t1 = 1e9, t4 = 1e9;
    for (int i = 0; i < 3; ++i) {
      t1 = std::min(t1, find("s1", rel(std::string(script.name) + "1")));
      t4 = std::min(t4, find("s2", rel(std::string(script.name) + "2")));
    }
    EXPECT_LT(t4, kDoubled * kDoubled * t1 + kResolution) << script.name << ": " << t1 << " s, then " << t4 << " s";

    auto messages = [&](const std::string& text) {
      Json reply;
      const double s =
          p.seconds("findMessages",
                    {{"query", script.query},
                     {"messages", {{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}}}}},
                    &reply);
      EXPECT_GT(reply["result"]["findPage"]["matches"][0]["count"], 0u) << script.name;
      return s;
    };
    double m1 = 1e9, m4 = 1e9;
    for (int i = 0; i < 5; ++i) {
      m1 = std::min(m1, messages(small));
      m4 = std::min(m4, messages(large));
    }
    EXPECT_LT(m4, kDoubled * kDoubled * m1 + kResolution) << script.name << ": " << m1 << " s, then " << m4 << " s";
    p.call("shutdown");
    fs::remove_all(dir_ / "index");
  }
}

// Find over assistant Markdown with runs of backticks of every length, none
// of which closes another (their number grows as the square root of the
// text): the code spans are found in time linear in the text, with or
// without text beyond ASCII. A rescan per opening run costs the text to the
// power 1.5, eight times the time for four times the text.
TEST_F(Bounds, FindOverBacktickRunsIsLinear) {
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  for (const std::string between : {"x", "\xC3\xA9"}) {
    auto text_of = [&](std::size_t bytes) {
      std::string t;
      for (std::size_t n = 1; t.size() < bytes; ++n) t += std::string(n, '`') + between;
      return t;
    };
    const std::string small = text_of(500000), large = text_of(2000000);
    // Sixteen messages a request, so that the time stands well above the
    // clock's resolution.
    auto messages = [&](const std::string& text) {
      Json reply;
      const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}};
      const double s = p.seconds("findMessages", {{"query", "needle"}, {"messages", Json(16, message)}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][15]["count"], 0u) << between;
      return s;
    };
    double m1 = 1e9, m4 = 1e9;
    for (int i = 0; i < 2; ++i) {
      m1 = std::min(m1, messages(small));
      m4 = std::min(m4, messages(large));
    }
    EXPECT_LT(m4, 2 * kDoubled * m1 + kResolution) << between << ": " << m1 << " s, then " << m4 << " s";
  }
  p.call("shutdown");
}

// A table whose rows are shorter than its header ("|" + "a|" x N, its
// delimiter row, then N rows of one cell) once took N squared cells, all held
// until the message was read: 370 MiB and 2 to 3 s of processor time at
// 7 KB, more than 4 GB at 30 KB. Through findMessages and findTranscript,
// four times the table costs about four times the time, a small multiple of
// what an ordinary table of its size costs in time and memory, and its
// words are found as before.
TEST_F(Bounds, FindOverATableOfShortRowsIsLinear) {
  auto narrow = [](std::size_t bytes) {
    const std::size_t columns = bytes / 6;
    std::string header = "|", delimiter = "|", rows;
    for (std::size_t i = 0; i < columns; ++i) header += "a|", delimiter += "-|", rows += "b\n";
    return header + "\n" + delimiter + "\n" + rows + "needle\n";
  };
  auto ordinary = [](std::size_t bytes) {
    std::string t = "| a | b | c | d |\n|---|---|---|---|\n";
    while (t.size() < bytes) t += "| w | x | y | z |\n";
    return t + "| needle | x | y | z |\n";
  };
  const Json revision{{"transcriptRevision", 1}};
  const std::size_t sizes[] = {7 << 10, 28 << 10};
  for (const std::size_t bytes : sizes) {
    const std::string size = std::to_string(bytes);
    test::write_file(transcript("narrow" + size),
                     header("n" + size, "Notes", revision) + message("assistant", narrow(bytes)));
    test::write_file(transcript("ordinary" + size),
                     header("o" + size, "Notes", revision) + message("assistant", ordinary(bytes)));
  }
  Program p(dir_ / "index", dir_ / "root");
  auto messages = [&](const std::string& text) {
    Json reply;
    const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}};
    // Eight messages a request, so that the time stands well above the
    // clock's resolution.
    const double s = p.seconds("findMessages", {{"query", "needle"}, {"messages", Json(8, message)}}, &reply);
    EXPECT_EQ(reply["result"]["findPage"]["matches"][7]["count"], 1u) << reply.dump().substr(0, 200);
    return s;
  };
  auto find = [&](const std::string& name, std::size_t bytes) {
    const std::string size = std::to_string(bytes);
    Json reply;
    const double s = p.seconds("findTranscript",
                               {{"sessionId", name.substr(0, 1) + size},
                                {"path", rel(name + size)},
                                {"query", "needle"},
                                {"transcriptRevision", 1}},
                               &reply);
    EXPECT_EQ(reply["result"]["findPage"]["matches"].size(), 1u) << reply.dump().substr(0, 200);
    return s;
  };
  const auto idle = p.status()["peakRssBytes"].get<std::uint64_t>();
  // The ordinary tables first: what they take is the measure.
  double ordinary_large = 1e9, ordinary_found = 1e9;
  for (int i = 0; i < 2; ++i) {
    ordinary_large = std::min(ordinary_large, messages(ordinary(sizes[1])));
    ordinary_found = std::min(ordinary_found, find("ordinary", sizes[1]));
  }
  const auto ordinary_memory = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;
  // Taken in turns, so that whatever else the machine does falls on each.
  double small = 1e9, large = 1e9, found_small = 1e9, found_large = 1e9;
  for (int i = 0; i < 2; ++i) {
    small = std::min(small, messages(narrow(sizes[0])));
    large = std::min(large, messages(narrow(sizes[1])));
    found_small = std::min(found_small, find("narrow", sizes[0]));
    found_large = std::min(found_large, find("narrow", sizes[1]));
  }
  const auto narrow_memory = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;
  EXPECT_LT(large, kDoubled * kDoubled * small + kResolution) << small << " s, then " << large << " s";
  EXPECT_LT(large, 4 * ordinary_large + kResolution) << large << " s, an ordinary table " << ordinary_large << " s";
  EXPECT_LT(found_large, kDoubled * kDoubled * found_small + kResolution)
      << "findTranscript: " << found_small << " s, then " << found_large << " s";
  EXPECT_LT(found_large, 4 * ordinary_found + kResolution)
      << "findTranscript: " << found_large << " s, an ordinary table " << ordinary_found << " s";
  // (The sanitizer's quarantine keeps the blocks of each message's parse
  // for a while: tens of MiB either way. The filled rows took gigabytes.)
  EXPECT_LT(narrow_memory, ordinary_memory + (64u << 20)) << ordinary_memory << " bytes, then " << narrow_memory;
  // A short row's cell still stands apart from the next row's.
  Json reply = p.call("findMessages", {{"query", "b needle"},
                                       {"messages",
                                        {{{"id", "m"},
                                          {"messageIndex", 0},
                                          {"role", "assistant"},
                                          {"content", "| a | b | c |\n|---|---|---|\n| b\nneedle |\n"}}}}});
  EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], 1u) << reply;
}

// A table row of N cells cost the parser N squared steps, each cell appended
// to the end of a list walked from its head: a header and delimiter row of
// 20,000 columns (80 KB) took about a second, fourteen times what 5,000 took.
// Through findMessages, four times the columns cost about four times the
// time, and every cell's word is still found.
// The same in each way of writing a table that the table extension reads as
// one and a check by other rules once missed (a header whose pipe follows
// two backslashes, which the extension reads as escaped; a form feed or a
// vertical tab beside the delimiter row's pipes, or after the header's last
// pipe, which it reads as blanks): 20,000 columns then cost 12 to 28 times
// what 5,000 did, several times what the plain table of that width costs.
TEST_F(Bounds, FindOverAWideTableRowIsLinear) {
  struct Shape {
    const char* name;
    std::string header_start, delimiter_start, header_end, row_start;
  } shapes[] = {
      {"plain", "|", "|-|", "|", "|"},
      {"a pipe after two backslashes in the header", "x\\\\||", "|-|-|", "|", "|x|"},
      {"a form feed in the delimiter row", "|", "|-\f|", "|", "|"},
      {"a vertical tab in the delimiter row", "|", "|-\v|", "|", "|"},
      {"a form feed after the header's last pipe", "|", "|-|", "|\f", "|"},
  };
  auto wide = [](const Shape& shape, std::size_t columns) {
    std::string cells, dashes;
    for (std::size_t i = 0; i < columns; ++i) cells += "a|", dashes += "-|";
    return shape.header_start + cells + "needle" + shape.header_end + "\n" + shape.delimiter_start + dashes + "\n" +
           shape.row_start + cells + "needle|\n";
  };
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  auto messages = [&](const Shape& shape, std::size_t columns) {
    Json reply;
    const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", wide(shape, columns)}};
    const double s = p.seconds("findMessages", {{"query", "needle"}, {"messages", Json(2, message)}}, &reply);
    EXPECT_EQ(reply["result"]["findPage"]["matches"][1]["count"], 2u) << shape.name << reply.dump().substr(0, 200);
    return s;
  };
  const Shape& plain = shapes[0];
  for (const Shape& shape : shapes) {
    // Taken in turns, so that whatever else the machine does falls on each.
    double small = 1e9, large = 1e9, plain_large = 1e9;
    for (int i = 0; i < 2; ++i) {
      small = std::min(small, messages(shape, 5'000));
      large = std::min(large, messages(shape, 20'000));
      plain_large = std::min(plain_large, messages(plain, 20'000));
    }
    if (&shape == &plain) {
      EXPECT_LT(large, kDoubled * kDoubled * small + kResolution) << small << " s, then " << large << " s";
    } else {
      // Against the plain table of the same width: a loaded machine slows
      // a wide row's larger working set more than a narrow one's, but
      // slows both spellings of one width alike.
      EXPECT_LT(large, kDoubled * plain_large + kResolution)
          << shape.name << ": " << large << " s, written plainly " << plain_large << " s (" << small
          << " s at 5,000 columns)";
    }
  }
  p.call("shutdown");
}

// A wide row where the look-ahead for tables once saw none: a second table
// after a line indented as code or one that went on lazily, a table in the
// list item numbered from 2 that ended one, a header beginning "2.|" (no
// list item: no blank follows the dot), and a wide delimiter row under a
// header of another width (the table extension builds the row before it
// compares the widths). 4 times the pipes cost 17 to 35 times the time.
// Through findMessages, each costs about what a plain table with as many
// wide rows costs, and four times the pipes about four times the time.
TEST_F(Bounds, FindOverWideRowsInEveryTableShapeIsLinear) {
  auto row = [](std::size_t pipes) {
    std::string row;
    for (std::size_t i = 0; i < pipes; ++i) row += "a|";
    return row;
  };
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> before;
    std::size_t wide_lines;  // the wide row below included
  } shapes[] = {
      {"after a line indented as code", [](std::size_t) { return std::string("h|h\n-|-\n    code\na|b\n-|-\n"); }, 1},
      {"after a lazy line", [](std::size_t) { return std::string("> h|h\n> -|-\nlazy\na|b\n-|-\n"); }, 1},
      {"in the item numbered from 2", [](std::size_t) { return std::string("h|h\n-|-\nx\n2. a|b\n   -|-\n   "); }, 1},
      {"under a header beginning 2.|",
       [](std::size_t pipes) {
         std::string header = "2.|", delimiter = "-";
         for (std::size_t i = 0; i < pipes; ++i) header += "a|", delimiter += "|-";
         return header + "b\n" + delimiter + "|-\n";
       },
       3},
      {"under a header of another width",
       [](std::size_t pipes) {
         std::string delimiter = "-";
         for (std::size_t i = 0; i < pipes; ++i) delimiter += "|-";
         return "h|h\n" + delimiter + "\n";
       },
       2},
  };
  auto text = [&](const Shape& shape, std::size_t pipes) { return shape.before(pipes) + row(pipes) + "needle|\n"; };
  // A plain table of `rows` wide rows, the last holding the word.
  auto plain = [&](std::size_t rows, std::size_t pipes) {
    std::string t = "h|h\n-|-\n";
    for (std::size_t r = 1; r < rows; ++r) t += row(pipes) + "a\n";
    return t + row(pipes) + "needle|\n";
  };
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  auto messages = [&](const std::string& content, const char* name) {
    Json reply;
    const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", content}};
    const double s = p.seconds("findMessages", {{"query", "needle"}, {"messages", Json(2, message)}}, &reply);
    EXPECT_EQ(reply["result"]["findPage"]["matches"].size(), 2u) << name << reply.dump().substr(0, 200);
    return s;
  };
  // Taken in turns, so that whatever else the machine does falls on each.
  double small = 1e9, large = 1e9;
  for (int i = 0; i < 2; ++i) {
    small = std::min(small, messages(plain(1, 4'000), "plain"));
    large = std::min(large, messages(plain(1, 16'000), "plain"));
  }
  EXPECT_LT(large, kDoubled * kDoubled * small + kResolution) << small << " s, then " << large << " s";
  for (const Shape& shape : shapes) {
    double shape_small = 1e9, shape_large = 1e9, plain_large = 1e9;
    for (int i = 0; i < 2; ++i) {
      shape_small = std::min(shape_small, messages(text(shape, 4'000), shape.name));
      shape_large = std::min(shape_large, messages(text(shape, 16'000), shape.name));
      plain_large = std::min(plain_large, messages(plain(shape.wide_lines, 16'000), "plain"));
    }
    EXPECT_LT(shape_large, kDoubled * kDoubled * shape_small + kResolution)
        << shape.name << ": " << shape_small << " s, then " << shape_large << " s";
    EXPECT_LT(shape_large, kDoubled * plain_large + kResolution)
        << shape.name << ": " << shape_large << " s, in a plain table of " << shape.wide_lines << " wide rows "
        << plain_large << " s (" << shape_small << " s at 4,000 pipes)";
  }
  p.call("shutdown");
}

// A line of many pipes reads as the table extension reads it: as a row
// (its cells apart) only where the extension makes it one. Right below a
// table, a line that continues a list item lazily, one indented as code and
// an item of a list numbered from 2 end the table, though none of them ends
// a paragraph: their pipes are text, counted as written, at every width (a
// stand-in for rows once took them for rows past 256 pipes). So are the
// lines below a line of dashes and pipes that is no delimiter row. A cell whose
// pipe follows two backslashes reads as one cell with its pipe, as narrow
// tables read it.
TEST_F(Bounds, PipesRightBelowATableReadAsWritten) {
  auto pipes = [](std::size_t n) {
    std::string line = "v0";
    for (std::size_t i = 1; i <= n; ++i) line += "|v" + std::to_string(i);
    return line;
  };
  struct Shape {
    const char* name;
    std::string table, line_start;
  } shapes[] = {
      {"a lazy line after a table in a list item", "- h1|h2\n  -|-\n  x|y\n", ""},
      {"a lazy line after a table in a list item in a quote", "> - h1|h2\n>   -|-\n>   x|y\n", "> "},
      {"a lazy line after a table in a quote", "> h1|h2\n> -|-\n> x|y\n", ""},
      {"an indented line after a table", "h1|h2\n-|-\nx|y\n", "    "},
      {"an item numbered from 2 after a table", "h1|h2\n-|-\nx|y\n", "2. "},
      {"a line below a delimiter row with a cell of dashes apart", "h1|h2\n-|- -\n", ""},
      {"a line below a delimiter row with a colon between dashes", "h1|h2\n-|-:-\n", ""},
      {"a line below a delimiter row with an empty cell", "h1|h2|h3\n-||-\n", ""},
  };
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  auto count = [&](const std::string& text, const std::string& query) {
    const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}};
    const Json reply = p.call("findMessages", {{"query", query}, {"messages", Json::array({message})}});
    const Json& matches = reply["result"]["findPage"]["matches"];
    return matches.empty() ? 0u : matches[0]["count"].get<unsigned>();
  };
  for (const Shape& shape : shapes) {
    for (const std::size_t n : {199u, 299u, 398u}) {
      const std::string text = shape.table + shape.line_start + pipes(n) + "\n";
      EXPECT_EQ(count(text, "v1|v2"), 1u) << shape.name << ", " << n << " pipes";
      EXPECT_EQ(count(text, "v1 v2"), 0u) << shape.name << ", " << n << " pipes";
    }
  }
  for (const std::size_t columns : {199u, 299u}) {
    std::string header, dashes, row = "pq\\\\|rs|";
    for (std::size_t i = 0; i < columns; ++i) header += "h|", dashes += "-|";
    for (std::size_t i = 1; i < columns; ++i) row += "c|";
    const std::string text = header + "\n" + dashes + "\n" + row + "\n";
    EXPECT_EQ(count(text, "pq|rs"), 1u) << columns << " columns";
    EXPECT_EQ(count(text, "pq rs"), 0u) << columns << " columns";
  }
  p.call("shutdown");
}

// A line of inline HTML openers that search for a closer and find none
// ("a <![CDATA[" or "a <?" repeated, or one whose closer stands in the next
// paragraph) once cost the square of its length, each opener searching the
// rest of the paragraph afresh: 4 to 5 s at 440 KB. Through findMessages and
// findTranscript, four times the line costs about four times the time, and
// the openers read as the text they are.
TEST_F(Bounds, FindOverInlineHtmlOpenersIsLinear) {
  struct Kind {
    const char* name;
    std::string piece, end, query;
  } kinds[] = {
      {"CDATA", "a <![CDATA[", "", "cdata"},
      {"processing instructions", "note <?", "", "note"},
      {"declarations", "note <!X ", "", "note"},
      {"CDATA closed in the next paragraph", "a <![CDATA[", "\n\n]]>", "cdata"},
  };
  const Json revision{{"transcriptRevision", 1}};
  // Each piece holds the query once: as text, every opener counts.
  auto repeats = [](const Kind& kind, std::size_t bytes) {
    return (bytes + kind.piece.size() - 1) / kind.piece.size();
  };
  auto text_of = [&](const Kind& kind, std::size_t bytes) {
    std::string t;
    for (std::size_t i = repeats(kind, bytes); i > 0; --i) t += kind.piece;
    return t + kind.end;
  };
  // Both within the size that find parses in an arena.
  const std::size_t sizes[] = {60 << 10, 240 << 10};
  for (std::size_t k = 0; k < std::size(kinds); ++k)
    for (const std::size_t bytes : sizes)
      test::write_file(transcript("k" + std::to_string(k) + "-" + std::to_string(bytes)),
                       header("s" + std::to_string(k) + "-" + std::to_string(bytes), "Notes", revision) +
                           message("assistant", text_of(kinds[k], bytes)));
  Program p(dir_ / "index", dir_ / "root");
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    const Kind& kind = kinds[k];
    auto messages = [&](std::size_t bytes) {
      Json reply;
      const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text_of(kind, bytes)}};
      const double s = p.seconds("findMessages", {{"query", kind.query}, {"messages", Json::array({message})}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], repeats(kind, bytes))
          << kind.name << reply.dump().substr(0, 200);
      return s;
    };
    auto find = [&](std::size_t bytes) {
      const std::string name = std::to_string(k) + "-" + std::to_string(bytes);
      Json reply;
      const double s = p.seconds(
          "findTranscript",
          {{"sessionId", "s" + name}, {"path", rel("k" + name)}, {"query", kind.query}, {"transcriptRevision", 1}},
          &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], repeats(kind, bytes))
          << kind.name << reply.dump().substr(0, 200);
      return s;
    };
    // Taken in turns, so that whatever else the machine does falls on each.
    double m1 = 1e9, m4 = 1e9, t1 = 1e9, t4 = 1e9;
    for (int i = 0; i < 2; ++i) {
      m1 = std::min(m1, messages(sizes[0]));
      m4 = std::min(m4, messages(sizes[1]));
      t1 = std::min(t1, find(sizes[0]));
      t4 = std::min(t4, find(sizes[1]));
    }
    EXPECT_LT(m4, kDoubled * kDoubled * m1 + kResolution) << kind.name << ": " << m1 << " s, then " << m4 << " s";
    EXPECT_LT(t4, kDoubled * kDoubled * t1 + kResolution)
        << kind.name << ", findTranscript: " << t1 << " s, then " << t4 << " s";
  }
}

// Brackets: cmark-gfm, closing a link, walks down past every image opener
// still open in its paragraph, and closing one whose text holds no emphasis
// delimiter, down every delimiter still open: 480 KB of "![[]()" took 44.6 s
// for any query, and 560 KB of "*[a](b)" 23.2 s for a phrase across the
// dropped emphasis (which the reader without the parser leaves uncertain);
// 480 KB of "n ![`]`[]()", whose code spans hide each ']' that would pop its
// image opener, 4.9 s (0.5 s at 120 KB); 360 KB of "n ![[](])", whose
// ']' in each link's destination was taken to pop the image opener, 7.1 s
// (0.7 s at 90 KB), and 520 KB of "n ![[](x ']')" alike in each title.
// Through findMessages, four times the text costs about four times the
// time, and the count is the parser's reading.
TEST_F(Bounds, FindOverBracketsIsLinear) {
  struct Kind {
    const char* name;
    std::string piece, query;
    std::size_t per_piece;  // the query's count in each piece
    std::size_t sizes[2];
  } kinds[] = {
      {"image openers around links", "n ![[]()", "n", 2, {120 << 10, 480 << 10}},
      {"emphasis around links", "*[a](b)", "aa", 1, {140 << 10, 560 << 10}},
      {"image openers a code span leaves open around links", "n ![`]`[]()", "n", 2, {120 << 10, 480 << 10}},
      // A ']' in a link's destination or title closes nothing: the image
      // openers before each link stay open.
      {"image openers around links to ']'", "n ![[](])", "n", 2, {180 << 10, 720 << 10}},
      {"image openers around links titled ']'", "n ![[](x ']')", "n", 2, {260 << 10, 1040 << 10}},
  };
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  for (const Kind& kind : kinds) {
    auto messages = [&](std::size_t bytes) {
      // An even number of pieces: the emphasis pairs up whole.
      const std::size_t repeats = bytes / kind.piece.size() / 2 * 2;
      std::string text;
      for (std::size_t i = 0; i < repeats; ++i) text += kind.piece;
      Json reply;
      const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}};
      const double s = p.seconds("findMessages", {{"query", kind.query}, {"messages", Json::array({message})}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], repeats * kind.per_piece / 2)
          << kind.name << reply.dump().substr(0, 200);
      return s;
    };
    double m1 = 1e9, m4 = 1e9;
    for (int i = 0; i < 2; ++i) {
      m1 = std::min(m1, messages(kind.sizes[0]));
      m4 = std::min(m4, messages(kind.sizes[1]));
    }
    EXPECT_LT(m4, kDoubled * kDoubled * m1 + kResolution) << kind.name << ": " << m1 << " s, then " << m4 << " s";
  }
  p.call("shutdown");
}

// A message that holds every mark the stand-ins may take (eight characters,
// a few bytes) has its own copies escaped; putting the stand-ins back once
// searched the rest of the parser's text for an escape at every stand-in,
// the square of the message: "[a]:" (its colon a stand-in past the
// references' budget) or "a <?" (its '<' one) before a character that
// starts as the escape does, over and over. Through findMessages, four
// times the text should cost about four times the time.
TEST_F(Bounds, FindOverStandInsBesideEveryMarkIsLinear) {
  const std::string marks = "\u2E2E\uA60E\uA60F\u2E18\u1362\u166E\uA4FF\uA673";
  const std::string like_the_escape = "\uA000";
  struct Kind {
    const char* name;
    std::string piece;
  } kinds[] = {
      {"reference colons", "[a]:" + like_the_escape},
      {"HTML openers", "a <?" + like_the_escape},
  };
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  for (const Kind& kind : kinds) {
    auto messages = [&](std::size_t bytes) {
      std::string text = marks + " needle\n\n";
      while (text.size() < bytes) text += kind.piece;
      Json reply;
      const Json message{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", text}};
      const double s = p.seconds("findMessages", {{"query", "needle"}, {"messages", Json::array({message})}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], 1u) << kind.name << reply.dump().substr(0, 200);
      return s;
    };
    double m1 = 1e9, m4 = 1e9;
    for (int i = 0; i < 2; ++i) {
      m1 = std::min(m1, messages(32 << 10));
      m4 = std::min(m4, messages(128 << 10));
    }
    EXPECT_LT(m4, kDoubled * kDoubled * m1 + kResolution) << kind.name << ": " << m1 << " s, then " << m4 << " s";
  }
  p.call("shutdown");
}

// One reference definition of a long destination used many times: the
// parser gave every use its own copy of the destination, so that a message
// of 128 KiB ("[a]: " and 64 KiB, then "[a]" 20,000 times) raised the peak
// by 853 MiB where the same uses of a label nothing defines took 24, on
// both parses of a message with a wide table row. Through findMessages and
// findTranscript, with and without such a row, each costs about what the
// undefined label costs; each measured by a program of its own, whose peak
// nothing before it raised.
TEST_F(Bounds, FindOverReferenceLinksCostsMemoryLinearInTheMessage) {
  constexpr std::size_t kBytes = 128 << 10;
  auto text = [](const std::string& label, bool wide_row) {
    std::string t = "[a]: " + std::string(kBytes / 2, 'x') + "\n\nneedle ";
    for (std::size_t i = 0; i < kBytes / 6; ++i) t += "[" + label + "]";
    if (wide_row) {
      t += "\n\n| h |\n|---|\n|";
      for (int i = 0; i < 300; ++i) t += " c |";
    }
    return t + "\n";
  };
  const Json revision{{"transcriptRevision", 1}};
  int programs = 0;
  // The peak one request raised in a fresh program.
  auto peak = [&](const std::string& content, bool transcript_file) {
    const std::string name = "r" + std::to_string(++programs);
    if (transcript_file)
      test::write_file(transcript(name), header(name, "Notes", revision) + message("assistant", content));
    fs::create_directories(dir_ / "root");
    Program p(dir_ / ("index" + name), dir_ / "root");
    const auto idle = p.status()["peakRssBytes"].get<std::uint64_t>();
    const Json reply =
        transcript_file
            ? p.call("findTranscript",
                     {{"sessionId", name}, {"path", rel(name)}, {"query", "needle"}, {"transcriptRevision", 1}})
            : p.call(
                  "findMessages",
                  {{"query", "needle"},
                   {"messages",
                    Json::array({{{"id", "m"}, {"messageIndex", 0}, {"role", "assistant"}, {"content", content}}})}});
    const Json& matches = reply["result"]["findPage"]["matches"];
    EXPECT_TRUE(matches.size() == 1 && matches[0]["count"] == 1u) << reply.dump().substr(0, 200);
    const auto raised = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;
    p.call("shutdown");
    return raised;
  };
  for (const bool transcript_file : {false, true}) {
    for (const bool wide_row : {false, true}) {
      const auto defined = peak(text("a", wide_row), transcript_file);
      const auto undefined = peak(text("b", wide_row), transcript_file);
      // (The sanitizer's quarantine keeps the blocks of each parse for a
      // while: tens of MiB either way.)
      EXPECT_LT(defined, undefined + (64u << 20))
          << (transcript_file ? "findTranscript" : "findMessages") << (wide_row ? " with a wide row: " : ": ")
          << undefined << " bytes for a label nothing defines, " << defined << " for a defined one";
    }
  }
}

// A phrase that nearly matches the text at every start ("a" x 2047 + "b" +
// "a" x 2047 over a run of "a"), in a user's text, under an assistant's
// heading and in a transcript line of 8 MiB: find still costs time linear in
// the text, and a small multiple of what an ordinary phrase over the same
// text costs. Checking each start whole would cost the text times the
// phrase.
TEST_F(Bounds, FindOfANearlyMatchingPhraseIsLinear) {
  const std::string phrase = std::string(2047, 'a') + "b" + std::string(2047, 'a');
  const std::string ordinary = "hello world";
  const Json revision{{"transcriptRevision", 1}};
  test::write_file(transcript("half"), header("s1", "Notes", revision) + message("user", std::string(4 << 20, 'a')));
  test::write_file(transcript("whole"),
                   header("s2", "Notes", revision) + message("user", std::string((8 << 20) - 100, 'a')));
  Program p(dir_ / "index", dir_ / "root");
  struct Shape {
    const char* name;
    const char* role;
    std::string before;
  } shapes[] = {{"user text", "user", ""}, {"assistant text under a heading", "assistant", "# Notes\n\n"}};
  for (const auto& shape : shapes) {
    auto messages = [&](std::size_t bytes, const std::string& query) {
      Json reply;
      const Json message{
          {"id", "m"}, {"messageIndex", 0}, {"role", shape.role}, {"content", shape.before + std::string(bytes, 'a')}};
      const double s = p.seconds("findMessages", {{"query", query}, {"messages", Json::array({message})}}, &reply);
      EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], 0u) << shape.name << reply.dump().substr(0, 200);
      return s;
    };
    // Taken in turns, so that whatever else the machine does falls on each.
    double half = 1e9, whole = 1e9, plain = 1e9;
    for (int i = 0; i < 2; ++i) {
      half = std::min(half, messages(2 << 20, phrase));
      whole = std::min(whole, messages(4 << 20, phrase));
      plain = std::min(plain, messages(4 << 20, ordinary));
    }
    EXPECT_LT(whole, kDoubled * half + kResolution) << shape.name << ": " << half << " s, then " << whole << " s";
    EXPECT_LT(whole, 8 * plain + kResolution)
        << shape.name << ": " << whole << " s, an ordinary phrase " << plain << " s";
  }
  // A phrase checked whole at every start costs the text times the phrase,
  // which doubles with the text as well: the ordinary phrase over the same
  // line tells the two apart.
  auto find = [&](const char* session, const std::string& path, const std::string& query) {
    Json reply;
    const double s =
        p.seconds("findTranscript",
                  {{"sessionId", session}, {"path", path}, {"query", query}, {"transcriptRevision", 1}}, &reply);
    EXPECT_EQ(reply["result"]["findPage"]["matches"], Json::array()) << reply.dump().substr(0, 200);
    return s;
  };
  double half = 1e9, whole = 1e9, plain = 1e9;
  for (int i = 0; i < 2; ++i) {
    half = std::min(half, find("s1", rel("half"), phrase));
    whole = std::min(whole, find("s2", rel("whole"), phrase));
    plain = std::min(plain, find("s2", rel("whole"), ordinary));
  }
  EXPECT_LT(whole, kDoubled * half + kResolution) << "findTranscript: " << half << " s, then " << whole << " s";
  EXPECT_LT(whole, 8 * plain + kResolution)
      << "findTranscript: " << whole << " s, an ordinary phrase " << plain << " s";
}

// findMessages holds a small multiple of its request line, however small
// its messages (held as values, tiny ones took about 28 times the line, and
// more under the sanitizer); a
// request line longer than 64 MiB is consumed without being held and
// answered as a line that cannot be understood; one of exactly 64 MiB is
// read.
TEST_F(Bounds, FindMessagesHoldsASmallMultipleOfItsLine) {
  fs::create_directories(dir_ / "root");
  Program p(dir_ / "index", dir_ / "root");
  const std::string start = R"({"id":7,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[)";
  const std::string end = "]}}\n";
  auto tiny = [&](std::size_t n) {
    std::string line = start;
    for (std::size_t i = 0; i < n; ++i)
      line += std::string(i ? "," : "") + R"({"id":"m","messageIndex":0,"role":"user","content":"x"})";
    return line + end;
  };
  const Json refused =
      Json::parse(R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})");
  const auto idle = p.status()["peakRssBytes"].get<std::uint64_t>();

  const std::string line = tiny(150000);
  Json reply = p.raw(line);
  ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["result"]["findPage"]["matches"].size(), 150000u);
  EXPECT_EQ(reply["result"]["findPage"]["matches"][149999]["count"], 1u);
  const auto held = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;
  // (The sanitizer's quarantine keeps the buffers freed on the way, about
  // twice the peak without it.)
  EXPECT_LT(held, 16 * line.size()) << "a line of " << line.size() << " bytes took " << held;

  // 1,600,000 tiny messages: refused as the line arrives.
  EXPECT_EQ(p.raw(tiny(1600000)), refused);
  const auto refusing = p.status()["peakRssBytes"].get<std::uint64_t>() - idle;
  // (The line's room doubles on its way to the bound, and the sanitizer's
  // quarantine keeps the rooms left behind.)
  EXPECT_LT(refusing, held + (384u << 20)) << "refusing took " << refusing;

  // The bound's edge, counted before the line feed.
  const std::string around = start + R"({"id":"m","messageIndex":0,"role":"user","content":""})" + end;
  const std::size_t fill = (std::size_t{64} << 20) - (around.size() - 1);
  auto at_length = [&](std::size_t content) {
    return start + R"({"id":"m","messageIndex":0,"role":"user","content":")" + std::string(content, 'y') + "\"}" + end;
  };
  ASSERT_EQ(at_length(fill).size(), (std::size_t{64} << 20) + 1);
  reply = p.raw(at_length(fill));
  EXPECT_EQ(reply["result"]["findPage"]["matches"][0]["count"], 0u) << reply.dump().substr(0, 200);
  EXPECT_EQ(p.raw(at_length(fill + 1)), refused);
  EXPECT_EQ(p.call("findMessages", {{"query", "x"}, {"messages", Json::array()}})["ok"], true);
}

// Any request line holds a few times its line, however tiny its values: a
// line may hold 65,536 values, or one for every 64 bytes of a longer line,
// and past that it is refused as a line that cannot be understood. (Held
// whole and its params copied, a 4 MiB `status` line of zeros took 512 MiB,
// 840 MiB under the sanitizer; 16 MiB of "{}" messages 350 MiB.)
TEST_F(Bounds, ARequestLineOfTinyValuesHoldsAFewTimesTheLine) {
  fs::create_directories(dir_ / "root");
  const Json refused =
      Json::parse(R"({"error":{"code":"invalidRequest","message":"invalid request"},"id":0,"ok":false})");
  // A request of `method` whose params (or, for findMessages, a member
  // beside its messages) hold zeros, `size` bytes in all.
  auto zeros = [](const std::string& method, std::size_t size) {
    std::string line = R"({"id":9,"protocolVersion":1,"method":")" + method + R"(","params":)";
    line += method == "findMessages" ? R"({"query":"x","messages":[],"extra":[0)" : "[0";
    const std::string end = method == "findMessages" ? "]}}\n" : "]}\n";
    line.reserve(size);
    while (line.size() + 2 + end.size() <= size) line += ",0";
    return line + end;
  };
  // The memory a program that has answered nothing else holds for `line`
  // (the sanitizer's quarantine keeps what each request frees, so requests
  // in turn would add up).
  auto held = [&](const std::string& line) {
    Program fresh(dir_ / "index", dir_ / "root");
    const auto idle = fresh.status()["peakRssBytes"].get<std::uint64_t>();
    EXPECT_EQ(fresh.raw(line), refused) << line.substr(0, 100);
    return fresh.status()["peakRssBytes"].get<std::uint64_t>() - idle;
  };
  const std::size_t small = 4u << 20, middle = 16u << 20, large = 64u << 20;
  const auto at_small = held(zeros("status", small));
  // A findMessages line holds at most one message for every 16 bytes.
  std::string messages = R"({"id":9,"protocolVersion":1,"method":"findMessages","params":{"query":"x","messages":[{})";
  messages.reserve(middle);
  while (messages.size() + 3 + 4 <= middle) messages += ",{}";
  const auto at_middle = held(messages + "]}}\n");
  const auto at_large = held(zeros("status", large - 1));
  // A line's values take at most about 16 MiB below 4 MiB. (The line's
  // room doubles on its way, the values' list too, and the sanitizer's
  // quarantine keeps the rooms left behind: about 8 times the line under
  // it, 4 without.)
  EXPECT_LT(at_small, (16u << 20) + 8 * small) << "a line of " << small << " bytes took " << at_small;
  EXPECT_LT(at_middle, (16u << 20) + 8 * middle) << "a line of " << middle << " bytes took " << at_middle;
  EXPECT_LT(at_large, 10 * large) << "a line of " << large << " bytes took " << at_large;

  Program p(dir_ / "index", dir_ / "root");
  for (const std::string method : {"enqueue", "search", "findTranscript", "findMessages", "initialize", "nothing"})
    EXPECT_EQ(p.raw(zeros(method, small)), refused) << method;

  // Within the bound, params of words are read as before, and a status
  // answered whatever params it was given.
  std::string words = R"({"id":10,"protocolVersion":1,"method":"status","params":[)";
  for (int i = 0; i < 65000; ++i) words += i ? R"(,"w")" : R"("w")";
  const Json answered = p.raw(words + "]}\n");
  EXPECT_EQ(answered["ok"], true) << answered;
  EXPECT_EQ(answered["id"], 10);
  EXPECT_EQ(p.call("search", {{"query", "nothing here"}})["ok"], true);
}

// A transcript over 8 MiB that grows while it is indexed (the host appends
// to the one in use, here every 50 ms, and enqueues it every second) is
// indexed as of its first reading: each later reading stops where that one
// did. Checked against its whole file, it never was while it grew.
TEST_F(Bounds, GrowingLargeTranscriptIsIndexedWhileItGrows) {
  std::string filler;
  for (int i = 0; i < 2000; ++i) filler += "filler" + std::to_string(i % 97) + " ";
  std::string text = header("big", "Large") + message("user", "firstword opening");
  for (int i = 0; text.size() < 20 * 1048576; ++i) text += message(i % 2 ? "assistant" : "user", filler);
  test::write_file(transcript("big"), text);
  Program p(dir_ / "index", dir_ / "root", "background");

  constexpr int kAppends = 6000;  // ends the load should the transcript never be indexed
  std::atomic<bool> indexed{false};
  std::atomic<int> appended{0};
  std::thread appender([&] {
    for (int i = 0; i < kAppends && !indexed; ++i) {
      std::ofstream(transcript("big"), std::ios::app) << message("user", "appended" + std::to_string(i));
      appended = i + 1;
      std::this_thread::sleep_for(50ms);
    }
  });
  while (!indexed && appended < kAppends) {
    p.call("enqueue", {{"paths", {rel("big")}}});
    for (int k = 0; k < 50 && !indexed; ++k) {
      indexed = p.status()["indexedTranscripts"] >= 1;
      std::this_thread::sleep_for(20ms);
    }
  }
  const int appended_by_then = appended;
  indexed = true;
  appender.join();
  EXPECT_LT(appended_by_then, kAppends) << "indexed only once the transcript stopped growing";
  EXPECT_EQ(sessions_of(p.call("search", {{"query", "firstword"}})), (std::vector<std::string>{"big"}));
}

// A transcript too large to hold whole is read again for its documents: all
// of them are found, its earlier version's are gone, and one that turns out
// bad keeps the version before.
TEST_F(Bounds, LargeTranscriptIsIndexedWhole) {
  std::string filler;
  for (int i = 0; i < 2000; ++i) filler += "filler" + std::to_string(i % 97) + " ";
  auto large = [&](const std::string& first, const std::string& last) {
    // No hasUserMessage in the header, and an assistant first: the user
    // message that makes the transcript searchable comes later.
    std::string t = header("big", "Large") + message("assistant", first + " opening");
    for (int i = 0; t.size() < 18 * 1048576; ++i) {
      t += message(
          i % 2 ? "assistant" : "user", filler,
          i % 50 == 7 ? Json{{"parts", {{{"type", "tool-call"}, {"toolName", "spread_sheet"}}}}} : Json::object());
    }
    t += message("user", "concealed", {{"hidden", true}});
    return t + message("user", last + " closing");
  };
  test::write_file(transcript("big"), large("firstword", "lastword"));
  Program p(dir_ / "index", dir_ / "root", "background");
  p.call("enqueue", {{"paths", {rel("big")}}});
  auto st = p.wait_for([](const Json& j) { return j["indexedTranscripts"] == 1 && j["state"] == "ready"; });
  EXPECT_GT(st["segmentCount"], 1) << "committed on the way";
  for (const char* word : {"firstword", "lastword", "filler13", "spread", "large"})
    EXPECT_EQ(sessions_of(p.call("search", {{"query", word}})), (std::vector<std::string>{"big"})) << word;
  EXPECT_TRUE(sessions_of(p.call("search", {{"query", "concealed"}})).empty());

  // A new version: the earlier one's words go.
  test::write_file(transcript("big"), large("secondword", "finalword"));
  p.call("enqueue", {{"paths", {rel("big")}}});
  p.wait_for([](const Json& j) { return j["indexedTranscripts"] == 2 && j["state"] == "ready"; });
  EXPECT_TRUE(sessions_of(p.call("search", {{"query", "firstword"}})).empty());
  EXPECT_EQ(sessions_of(p.call("search", {{"query", "finalword"}})), (std::vector<std::string>{"big"}));

  // A bad line at its end: rejected, and the version before stays whole.
  std::ofstream(transcript("big"), std::ios::app) << "{not json\n";
  p.call("enqueue", {{"paths", {rel("big")}}});
  p.wait_for([](const Json& j) { return j["rejectedTranscripts"] == 1 && j["state"] == "ready"; });
  for (const char* word : {"secondword", "finalword", "filler13"})
    EXPECT_EQ(sessions_of(p.call("search", {{"query", word}})), (std::vector<std::string>{"big"})) << word;
  EXPECT_EQ(p.status()["journalPendingOperations"], 0);
}

}  // namespace
}  // namespace chat_indexer
