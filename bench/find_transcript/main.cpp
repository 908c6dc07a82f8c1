// findTranscript over a generated 50 MB transcript, page by page with the
// cursor, against `rg -c` on the same file: with the needle in every
// message, in one message of a hundred, in every message of a heading and a
// bullet list beyond ASCII, in every message of paragraphs, of CJK text, of
// Cyrillic text, of headings and a numbered list, of a paragraph and fenced
// code, and of a table and a quote (Markdown that only the parser reads).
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

namespace {

// One transcript of `megabytes` of four-sentence messages, alternating user
// and assistant; the needle in every `needle_every`-th message.
std::size_t write_transcript(const fs::path& file, std::size_t megabytes, const std::string& words,
                             const std::string& plain_words, std::size_t needle_every) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << R"({"_meta":{"sessionId":"s","title":"t","createdAt":1,"updatedAt":2,"transcriptRevision":1}})" << '\n';
  std::size_t written = 0, lines = 0;
  for (std::size_t i = 0; written < megabytes * 1000000; ++i) {
    std::string body;
    for (int k = 0; k < 4; ++k) body += i % needle_every == 0 ? words : plain_words;
    Json m{{"id", "m" + std::to_string(i)},
           {"messageIndex", i},
           {"role", i % 2 ? "assistant" : "user"},
           {"content", body}};
    std::string line = m.dump() + "\n";
    out << line;
    written += line.size();
    ++lines;
  }
  return lines;
}

// findTranscript page by page with the cursor, then `rg -c`; false on an
// unexpected page.
bool measure(const fs::path& root, const fs::path& file, std::size_t megabytes, const char* what,
             const std::string& needle = "needle", bool ignore_case = false) {
  chat_indexer::FindTranscriptParams params;
  params.session_id = "s";
  params.path = "sessions/s/transcript.jsonl";
  params.query = needle;
  params.transcript_revision = 1;
  auto started = std::chrono::steady_clock::now();
  std::size_t pages = 0, matches = 0;
  while (true) {
    Json page = chat_indexer::find_transcript_page(root, params);
    ++pages;
    if (page["status"] != "ok") {
      std::fprintf(stderr, "unexpected page: %s\n", page.dump().c_str());
      return false;
    }
    matches += page["matches"].size();
    if (!page.contains("cursor")) break;
    params.cursor = chat_indexer::FindCursor{page["cursor"]["offset"], page["cursor"]["fingerprint"]};
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  started = std::chrono::steady_clock::now();
  auto rg = ignore_case ? testing_support::run({"/usr/bin/rg", "-c", "-i", needle, file.string()})
                        : testing_support::run({"/usr/bin/rg", "-c", needle, file.string()});
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("%s\n", what);
  std::printf("  findTranscript: %zu pages, %zu matching messages, %.3f s (%.1f MB/s)\n", pages, matches, ours,
              megabytes / ours);
  if (rg.exit_code == 0)
    std::printf("  rg -c%s: %s lines, %.3f s (%.1f MB/s); findTranscript %.3fx rg -c\n", ignore_case ? " -i" : "",
                rg.out.substr(0, rg.out.find('\n')).c_str(), theirs, megabytes / theirs, theirs / ours);
  else
    std::printf("  rg -c: not available (install ripgrep)\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  std::string tmpl = (fs::temp_directory_path() / "bench-find-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path file = root / "sessions/s/transcript.jsonl";
  fs::create_directories(file.parent_path());
  const std::string marked =
      "The quick brown fox jumps over the lazy dog while the **assistant** explains `code` and a needle hides "
      "in a [link](https://example.com) among ordinary words of a long reply. ";
  const std::string prose =
      "The quick brown fox jumps over the lazy dog while the **assistant** explains the code and nothing hides "
      "in a long paragraph among ordinary words of a long reply. ";
  bool ok = true;
  std::size_t lines = write_transcript(file, megabytes, marked, marked, 1);
  std::printf("transcript: %zu MB, %zu message lines\n", megabytes, lines);
  ok = ok && measure(root, file, megabytes, "every message with Markdown, a code span, a link and the needle:");
  lines = write_transcript(file, megabytes, marked, prose, 100);
  ok = ok && measure(root, file, megabytes,
                     "prose with emphasis; the needle (with a code span and a link) in one message of 100:");
  // Lists, a heading and text beyond ASCII.
  const std::string listed =
      "## Caf\xC3\xA9 notes\n\n- The quick brown fox jumps over the lazy dog\n- a needle hides in a "
      "[link](https://example.com)\n- among ordinary words of a long reply\n\n";
  lines = write_transcript(file, megabytes, listed, listed, 1);
  ok = ok && measure(root, file, megabytes, "every message a Markdown list with text beyond ASCII and the needle:");
  // Paragraphs: the line feeds are escapes in the line, as in most messages.
  lines = write_transcript(file, megabytes, marked + "\n\n", marked + "\n\n", 1);
  ok = ok && measure(root, file, megabytes,
                     "every message in paragraphs, with Markdown, a code span, a link and the needle:");
  // Text beyond ASCII throughout: CJK sentences, a word of them the needle.
  const std::string cjk =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xAF\xE9\x95\xB7"
      "\xE3\x81\x84\xE3\x80\x82 ";
  std::string cjk_body;
  for (int i = 0; i < 8; ++i) cjk_body += cjk;
  lines = write_transcript(file, megabytes, cjk_body, cjk_body, 1);
  ok = ok &&
       measure(root, file, megabytes, "every message CJK text, a word of it the needle:", "\xE6\x96\x87\xE7\xAB\xA0");
  // Cyrillic throughout, whose letters have case: the needle in capitals in
  // the text.
  const std::string cyrillic =
      "\xD0\x91\xD1\x8B\xD1\x81\xD1\x82\xD1\x80\xD0\xB0\xD1\x8F \xD0\xBB\xD0\xB8\xD1\x81\xD0\xB0 "
      "\xD0\xBF\xD1\x80\xD1\x8B\xD0\xB3\xD0\xB0\xD0\xB5\xD1\x82 \xD1\x87\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB7 "
      "\xD1\x81\xD0\xBE\xD0\xB1\xD0\xB0\xD0\xBA\xD1\x83, \xD0\x98\xD0\x93\xD0\x9E\xD0\x9B\xD0\x9A\xD0\x90 "
      "\xD0\xB2 \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82\xD0\xB5. ";
  std::string cyrillic_body;
  for (int i = 0; i < 2; ++i) cyrillic_body += cyrillic;
  lines = write_transcript(file, megabytes, cyrillic_body, cyrillic_body, 1);
  ok = ok && measure(root, file, megabytes, "every message Cyrillic text, a word of it (in capitals) the needle:",
                     "\xD0\xB8\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBA\xD0\xB0", /*ignore_case=*/true);
  // Headings and a numbered list.
  const std::string numbered =
      "### Steps\n\n1. The quick brown fox jumps over the lazy dog\n2. a needle hides in a "
      "[link](https://example.com)\n3. among **ordinary** words of a long reply\n\n";
  lines = write_transcript(file, megabytes, numbered, numbered, 1);
  ok = ok && measure(root, file, megabytes, "every message a heading and a numbered list with the needle:");
  // A paragraph and fenced code, whose lines hold bytes that only code may
  // hold outside the parser (< & \\ and tabs).
  const std::string coded =
      "Here is the fix; a needle hides in `find()`:\n\n```python\nfor i in range(10):\n\tif a[i] < b and c & d:\n"
      "\t\tprint(\"needle\\n\")\n```\n\n";
  lines = write_transcript(file, megabytes, coded, coded, 1);
  ok = ok && measure(root, file, megabytes, "every message a paragraph and fenced code with the needle:");
  // A table and a quote: the cleaning road, cmark-gfm for every assistant
  // message.
  const std::string tabled =
      "| word | where |\n|---|---|\n| needle | in a [link](https://example.com) |\n\n> The quick brown fox jumps "
      "over the lazy dog\n\n";
  lines = write_transcript(file, megabytes, tabled, tabled, 1);
  ok = ok && measure(root, file, megabytes, "every message a table and a quote with the needle (the parser reads it):");
  fs::remove_all(root);
  return ok ? 0 : 1;
}
