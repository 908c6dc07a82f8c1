// findTranscript over a generated 50 MB transcript, page by page with the
// cursor, against `rg -c` on the same file.
//
//   bench_find_transcript [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "chat-indexer/src/find_page.hpp"
#include "common/testing/subprocess.hpp"

namespace fs = std::filesystem;
using chat_indexer::Json;

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  std::string tmpl = (fs::temp_directory_path() / "bench-find-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path file = root / "sessions/s/transcript.jsonl";
  fs::create_directories(file.parent_path());

  std::size_t lines = 0;
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"_meta":{"sessionId":"s","title":"t","createdAt":1,"updatedAt":2,"transcriptRevision":1}})" << '\n';
    std::size_t written = 0;
    const std::string words =
        "The quick brown fox jumps over the lazy dog while the **assistant** explains `code` and a needle hides "
        "in a [link](https://example.com) among ordinary words of a long reply. ";
    for (std::size_t i = 0; written < megabytes * 1000000; ++i) {
      std::string body;
      for (int k = 0; k < 4; ++k) body += words;
      Json m{{"id", "m" + std::to_string(i)},
             {"messageIndex", i},
             {"role", i % 2 ? "assistant" : "user"},
             {"content", body}};
      std::string line = m.dump() + "\n";
      out << line;
      written += line.size();
      ++lines;
    }
  }

  chat_indexer::FindTranscriptParams params;
  params.session_id = "s";
  params.path = "sessions/s/transcript.jsonl";
  params.query = "needle";
  params.transcript_revision = 1;
  auto started = std::chrono::steady_clock::now();
  std::size_t pages = 0, matches = 0;
  while (true) {
    Json page = chat_indexer::find_transcript_page(root, params);
    ++pages;
    if (page["status"] != "ok") {
      std::fprintf(stderr, "unexpected page: %s\n", page.dump().c_str());
      return 1;
    }
    matches += page["matches"].size();
    if (!page.contains("cursor")) break;
    params.cursor = chat_indexer::FindCursor{page["cursor"]["offset"], page["cursor"]["fingerprint"]};
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  started = std::chrono::steady_clock::now();
  auto rg = testing_support::run({"/usr/bin/rg", "-c", "needle", file.string()});
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("transcript: %zu MB, %zu message lines\n", megabytes, lines);
  std::printf("findTranscript: %zu pages, %zu matching messages, %.3f s (%.1f MB/s)\n", pages, matches, ours,
              megabytes / ours);
  if (rg.exit_code == 0)
    std::printf("rg -c: %s lines, %.3f s (%.1f MB/s)\n", rg.out.substr(0, rg.out.find('\n')).c_str(), theirs,
                megabytes / theirs);
  else
    std::printf("rg -c: not available (install ripgrep)\n");
  fs::remove_all(root);
  return 0;
}
