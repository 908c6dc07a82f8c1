#include "chat-indexer/src/find.hpp"

#include <gtest/gtest.h>

#include "chat-indexer/src/markdown_parser.hpp"
#include "chat-indexer/src/unicode.hpp"
#include "common/json/reader.hpp"
#include "common/testing/cpu_time.hpp"

namespace chat_indexer {
namespace {

TranscriptMessage message(std::string role, std::string content, bool hidden = false) {
  TranscriptMessage m;
  m.role = std::move(role);
  m.content = json::Value::make_string(std::move(content));
  m.hidden = hidden;
  m.id = "m";
  return m;
}

std::uint64_t count(const TranscriptMessage& m, std::string_view query, bool words) {
  return find_in_message(m, build_find_matcher(query, words)).count;
}

TEST(FindMatcher, NormalizesAndSplits) {
  EXPECT_EQ(build_find_matcher("  HELLO   World  ", false).phrase, "hello world");
  EXPECT_EQ(build_find_matcher("ΣΑΣ", false).phrase, "σασ");  // no final-sigma context
  EXPECT_EQ(build_find_matcher("İx", false).phrase, "i\xCC\x87x");

  auto words = build_find_matcher("Alpha beta ALPHA_gamma", true);
  EXPECT_EQ(words.words, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // Only stop words: they are kept; mixed: only the others.
  EXPECT_EQ(build_find_matcher("the and", true).words, (std::vector<std::string>{"the", "and"}));
  EXPECT_EQ(build_find_matcher("the cat", true).words, (std::vector<std::string>{"cat"}));
  EXPECT_FALSE(build_find_matcher("?! -- ...", true).has_term());
  EXPECT_FALSE(build_find_matcher("   ", false).has_term());
}

struct CountCase {
  const char* name;
  const char* role;
  const char* text;
  const char* query;
  bool words;
  std::uint64_t expected;
};

TEST(FindInMessage, CountsAfterCleaning) {
  const CountCase cases[] = {
      CountCase{"phrase across any white space and case", "user", "Big  cat\nbig\tCAT and big cats", "BIG   CAT", false,
                3},
      CountCase{"phrase keeps punctuation", "user", "stop! stop. stop!", "stop!", false, 2},
      CountCase{"phrase occurrences do not overlap", "user", "aaaa", "aa", false, 2},
      CountCase{"words: start of text and start of a longer word", "user", "alpha,betamax", "alpha Alpha beta", true,
                2},
      CountCase{"words: inside a longer word does not count", "user", "xalpha", "alpha", true, 0},
      CountCase{"words: many occurrences count once", "user", "cat cat cat dog", "cat dog", true, 2},
      CountCase{"words: stop words only", "user", "the end and more", "the and", true, 2},
      CountCase{"words: stop word dropped", "user", "the end", "the cat", true, 0},
      CountCase{"system message ignored", "user", "  \n<system_message>hello", "hello", false, 0},
      CountCase{"system message only opens user messages", "assistant", "<system_message>hello", "hello", false, 1},
      CountCase{"wrapper tags removed, content kept", "user", "<user_message>word</USER_MESSAGE>", "word", true, 1},
      CountCase{"wrapper removal joins text", "user", "a<pasted>b</pasted>", "ab", false, 1},
      CountCase{"chip counts its label", "user", "see [Label](chip:xyz) now", "label", true, 1},
      CountCase{"chip target gone", "user", "see [Label](chip:xyz) now", "chip", true, 0},
      CountCase{"context removed", "user", "a <action_context id=1>secret</action_context> b", "secret", false, 0},
      CountCase{"unclosed context stays", "user", "a <action_context>secret", "secret", false, 1},
      CountCase{"thinking counts in user messages", "user", "<thinking>idea</thinking>", "idea", false, 1},
      CountCase{"thinking removed in assistant messages", "assistant", "<thinking>idea</thinking> rest", "idea", false,
                0},
      CountCase{"copy block removed for users", "user", "<copy_block x=\"1\">idea</copy_block>", "idea", false, 0},
      CountCase{"copy block removed for assistants", "assistant", "<copy_block>idea</copy_block>", "idea", false, 0},
      CountCase{"unclosed artifact removes the rest", "user", "keep <artifact>gone and more gone", "gone", false, 0},
      CountCase{"text before unclosed artifact stays", "user", "keep <artifact>gone", "keep", false, 1},
      CountCase{"block inside a code fence stays", "assistant", "```\n<questions>Which one?</questions>\n```\n",
                "which", true, 1},
      CountCase{"block after a closed fence goes", "assistant", "```\ncode\n```\n<questions>Which one?</questions>",
                "which", true, 0},
      CountCase{"indented fence does not open", "user", "x\n ```\n<memorize>fact</memorize>", "fact", false, 0},
      CountCase{"markdown: image alt dropped", "assistant", "![kitten photo](a.png) text", "kitten", false, 0},
      CountCase{"markdown: link text kept", "assistant", "[the docs](https://example.com/guide)", "docs", true, 1},
      CountCase{"markdown: link destination dropped", "assistant", "[the docs](https://example.com/guide)", "guide",
                true, 0},
      CountCase{"markdown: code block kept", "assistant", "```\nlet answer = 42;\n```", "answer", true, 1},
      CountCase{"markdown: inline code kept", "assistant", "run `make all` now", "make all", false, 1},
      CountCase{"markdown: strong between letters joins them", "assistant", "x**word**y", "word", true, 0},
      CountCase{"markdown: strong kept as text", "assistant", "a **word** b", "word", true, 1},
      CountCase{"markdown: table cells separate", "assistant", "| a | b |\n|---|---|\n| cell1 | cell2 |", "cell1 cell2",
                false, 1},
      CountCase{"markdown: strikethrough text kept", "assistant", "~~old~~ new", "old new", false, 1},
      CountCase{"markdown: delimiters kept as text count in a phrase", "assistant", "a ** b", "a ** b", false, 1},
      CountCase{"markdown: delimiters dropped do not count in a phrase", "assistant", "a **b** c", "**b", false, 0},
      CountCase{"markdown: task marker dropped", "assistant", "- [x] done item", "x", true, 0},
      CountCase{"markdown: inline html dropped", "assistant", "a <span>b</span> c", "span", true, 0},
      CountCase{"user markdown stays: asterisks separate words", "user", "**bold** text", "bold", true, 1},
      CountCase{"user markdown stays: phrase needs the asterisks", "user", "**bold** text", "bold text", false, 0}};
  for (const auto& c : cases) EXPECT_EQ(count(message(c.role, c.text), c.query, c.words), c.expected) << c.name;
}

TEST(FindInMessage, MessagesWithoutCountableText) {
  auto matcher = build_find_matcher("word", false);
  EXPECT_EQ(find_in_message(message("user", "word", /*hidden=*/true), matcher).count, 0u);
  EXPECT_EQ(find_in_message(message("system", "word"), matcher).count, 0u);
  TranscriptMessage empty;
  empty.role = "user";
  EXPECT_EQ(find_in_message(empty, matcher).count, 0u);
  auto m = message("user", "word");
  m.id = "id-1";
  m.message_index = 9;
  auto match = find_in_message(m, matcher);
  EXPECT_EQ(match.count, 1u);
  EXPECT_EQ(match.message_id, "id-1");
  EXPECT_EQ(match.message_index, 9u);
}

TEST(FindInMessage, PathologicalMarkupStaysFast) {
  // Many openings without a close, brackets without chips: linear work.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "<thinking [x](chip: ";
  auto m = message("user", text);
  EXPECT_EQ(count(m, "zzz", false), 0u);
}

// Text that holds no Markdown is searched without parsing it; it must
// normalize exactly as the parsed plain text does. Random texts over an
// alphabet of markup and plain characters, lines and indentation.
TEST(FindInMessage, PlainTextSkipsTheMarkdownParserWithTheSameResult) {
  const std::vector<std::string> pieces = {"a", "Bc", " ", "  ", "\n", "\n\n", "    ", "\t", "é", "Σ",  "(",
                                           ")", "!",  ".", ",",  "-",  "+",    "1",    "2.", "*", "_",  "`",
                                           "~", "[",  "]", "|",  "#",  "=",    ">",    "<",  "&", "\\", ":"};
  std::uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  int plain = 0;
  for (int n = 0; n < 12000; ++n) {
    std::string text;
    for (int k = 0, len = 1 + static_cast<int>(next() % 24); k < len; ++k) text += pieces[next() % pieces.size()];
    if (!markdown_is_plain(text)) continue;
    ++plain;
    EXPECT_EQ(normalize_find_text(text), normalize_find_text(markdown_plain_text(text))) << text;
  }
  EXPECT_GT(plain, 400);
  for (const char* marked : {"a *b*", "- item", "  3. three", "x\n===", "`c`", "[l](u)", "&amp;", "a\\*", "a|b"})
    EXPECT_FALSE(markdown_is_plain(marked)) << marked;
}

// Short messages are parsed in an arena by a parser of their own, long ones
// by the parser kept per thread: the same Markdown reads the same either
// way, message after message (a long tail of prose puts it on the other way).
// A reference definition's uses each cost the parser a copy of its
// destination and title. Within the budget they resolve as the parser
// resolves them; past it (uses times the longest definition) no definition
// is made, whatever way it is written: on quoted lines, with a destination
// in angle brackets, a title over several lines. Each use then reads as the
// text it is written as, and so does the definition.
TEST(FindInMessage, ReferenceLinksPastTheirBudgetReadAsWritten) {
  EXPECT_EQ(markdown_plain_text("[a]: /u \"t\"\n\n[a] and [b][a] and [a][]\n"), "a and b and a\n");
  EXPECT_EQ(markdown_plain_text("> [a]: /u\n> \"t\"\n\n[a]\n"), "a\n");
  const std::string long_part(8 << 10, 'x');
  std::string uses;
  for (int i = 0; i < 4000; ++i) uses += "[a]";
  struct Case {
    const char* name;
    std::string definition;
  } cases[] = {
      {"plain", "[a]: /" + long_part + "\n\n"},
      {"on quoted lines", "> [a]:\n> /" + long_part + "\n> \"" + long_part + "\"\n\n"},
      {"in angle brackets with a title", "[a]: </" + long_part + "> '" + long_part + "'\n\n"},
      {"with a title over lines", "[a]: /u (\n" + long_part + "\n" + long_part + "\n)\n\n"},
  };
  for (const Case& c : cases) {
    const std::string text = markdown_plain_text(c.definition + "needle " + uses + "\n");
    EXPECT_NE(text.find("needle " + uses), std::string::npos) << c.name << ": " << text.substr(0, 100);
    EXPECT_NE(text.find("[a]:"), std::string::npos) << c.name << ": " << text.substr(0, 100);
  }
}

TEST(FindInMessage, MarkdownReadsTheSameShortOrLong) {
  const std::string tail = "\n\n" + std::string(300 * 1024, 'z') + "\n";
  for (const std::string markdown : {
           "## Caf\u00e9 notes\n\n- one\n- [two](https://example.com)\n  - nested ~~gone~~\n",
           "| a | b |\n|---|---|\n| c | d |\n",
           "- [x] done\n- [ ] open\n\n1. first\n2. *second*\n",
           "```\ncode <b>\n```\n\n> quoted **text** ![img](i.png)\n",
           "Setext\n===\n\nline one  \nline two\n\n***\n",
       }) {
    const std::string short_text = markdown_plain_text(markdown);
    const std::string long_text = markdown_plain_text(markdown + tail);
    EXPECT_EQ(long_text.substr(0, short_text.size()), short_text) << markdown;
    EXPECT_EQ(markdown_plain_text(markdown), short_text) << markdown;
  }
  EXPECT_EQ(markdown_plain_text("| a | b |\n|---|---|\n| c | d |\n"), "a\nb\n\nc\nd\n\n");
}

// A row shorter than its table's header is no longer filled with empty cells
// (they held no text, only white space): each row reads as its own cells,
// whatever stands before it, in it or after it.
TEST(FindInMessage, ShortTableRowsReadAsTheirCells) {
  struct Case {
    const char* markdown;
    const char* text;  // as the filled rows read it
  } cases[] = {
      {"| a | b | c |\n|---|---|---|\n| x |\n| y | z |\n", "a\nb\nc\n\nx\n\n\n\ny\nz\n\n\n"},
      {"| a |\n|---|\n| x | y |\n", "a\n\nx\n\n"},
      {"| a | b |\n|---|---|\n| x \\| y |\n", "a\nb\n\nx | y\n\n\n"},
      {"| a | b |\n|---|---|\n| `x \\| y` |\n", "a\nb\n\nx | y\n\n\n"},
      {"> | a | b |\n> |---|---|\n> | x |\n> y\n", "a\nb\n\nx\n\n\ny\n\n\n"},
      {"- | a | b |\n  |---|---|\n  x\n\nafter\n", "a\nb\n\nx\n\n\nafter\n"},
      {"| a | b |\n|---|---|\nx\n\n| c | d |\n|---|---|\n| e |\n", "a\nb\n\nx\n\n\nc\nd\n\ne\n\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_find_text(markdown_plain_text(c.markdown)), normalize_find_text(c.text)) << c.markdown;
  auto narrow = [](std::size_t columns) {
    std::string header = "|", delimiter = "|", rows;
    for (std::size_t i = 0; i < columns; ++i)
      header += "h" + std::to_string(i) + "|", delimiter += "-|", rows += "r" + std::to_string(i) + "\n";
    return header + "\n" + delimiter + "\n" + rows;
  };
  const std::string read = normalize_find_text(markdown_plain_text(narrow(2000)));
  for (const char* word : {" h0 ", " h1999 ", " r0 ", " r1999 "})
    EXPECT_NE((" " + read + " ").find(word), std::string::npos) << word;
  // Four times the table, about four times the time: the filled rows took
  // sixteen.
  // Large enough that both sizes outgrow the processor's caches alike: at
  // 8,000 columns the smaller table still fit, and a slower machine's ratio
  // came near eight with no quadratic work in it.
  const std::string once = narrow(16000), fourfold = narrow(64000);
  auto parse = [](const std::string& text) { return [&text] { EXPECT_FALSE(markdown_plain_text(text).empty()); }; };
  const auto times = testing_support::fastest_in_turns(parse(once), parse(fourfold), 5);
  EXPECT_LT(times.ratio(), 8) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

// Inline HTML openers that no closer follows are read as text, as they always
// were, also where there are so many that the parser would have searched the
// rest of the text from each: in code, after emphasis, beside characters the
// parser is handed in their place, and where a closer stands in another
// paragraph. One at the start of a line still opens an HTML block.
TEST(FindInMessage, UnclosedInlineHtmlOpenersReadAsText) {
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += piece;
    return t;
  };
  const std::string many = repeat("a <![CDATA[ b <? c <!X d ", 4000);
  struct Case {
    const char* name;
    std::string markdown, text;
  } cases[] = {
      {"openers", many, many + "\n"},
      {"in a code span", "`<?x` *y*<? " + many, "<?x y<? " + many + "\n"},
      {"emphasis closed before one", "*y*<?z " + many, "y<?z " + many + "\n"},
      {"emphasis that one keeps open", "a*<? " + many, "a*<? " + many + "\n"},
      {"beside the stand-in's characters", "\u2E2E &#xA60E; &#42511; " + many, "\u2E2E \uA60E \uA60F " + many + "\n"},
      {"in a code block", "```\n" + many + "\n```\n", many + "\n\n"},
      {"closed in the next paragraph", many + "\n\n?> ]]>", many + "\n?> ]]>\n"},
      {"after an HTML block's start", "<?php\n" + repeat("x <? y\n", 8000), ""},
      {"after a list item's HTML block", "- <![CDATA[\n" + repeat("  x <![CDATA[ y\n", 8000), "\n"},
  };
  for (const auto& c : cases) {
    const std::string read = normalize_find_text(markdown_plain_text(c.markdown)), text = normalize_find_text(c.text);
    EXPECT_TRUE(read == text) << c.name << ": " << read.substr(0, 80) << "... " << read.size() << " bytes, not "
                              << text.substr(0, 80) << "... " << text.size() << " bytes";
  }
  // Closed ones stay HTML and are dropped.
  EXPECT_EQ(markdown_plain_text("a <?b?> c <![CDATA[ d ]]> e <!-- f --> g <!X h>"), "a  c  e  g \n");
}

// Messages that cannot hold the query are passed over without cleaning:
// wherever the cleaned text holds a term, the raw text must be judged able
// to. Random texts over markup, words and white space, both roles, words and
// phrases.
TEST(FindInMessage, PassingOverMessagesNeverMissesOne) {
  const std::vector<std::string> pieces = {"nee", "dle", "Needle", "hay", " ", "\n", "  ", "\t",  "*", "**", "NEE",
                                           "dLE", "HaY", "_",      "~~",  "`", "[",  "]",  "(u)", "<", ">",  "&",
                                           "\\",  "#",   "- ",     "1. ", "|", "!",  "é",  "İ",   "x"};
  const std::vector<FindMatcher> matchers = {build_find_matcher("needle", false),
                                             build_find_matcher("needle hay", false),
                                             build_find_matcher("hay needle x", true), build_find_matcher("dle", true)};
  std::uint32_t seed = 5;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  int held = 0, passed_over = 0;
  for (int n = 0; n < 6000; ++n) {
    std::string text;
    for (int k = 0, len = 1 + static_cast<int>(next() % 16); k < len; ++k) text += pieces[next() % pieces.size()];
    const char* role = next() % 2 ? "user" : "assistant";
    const std::string cleaned = normalize_find_text(clean_message_text(role, text));
    for (const auto& m : matchers) {
      bool found = false;
      if (m.kind == FindMatcher::Kind::Phrase)
        found = cleaned.find(m.phrase) != std::string::npos;
      else
        for (const auto& w : m.words) found = found || cleaned.find(w) != std::string::npos;
      const bool may = may_hold_terms(text, m);
      // ASCII text is searched in place; with a character beyond ASCII
      // added, the same text goes through a lower-cased copy.
      EXPECT_EQ(may_hold_terms(text + " \xC3\xA9", m), may) << text;
      if (found) {
        ++held;
        EXPECT_TRUE(may) << role << ": " << text;
      }
      passed_over += !may;
    }
  }
  EXPECT_GT(held, 300);
  EXPECT_GT(passed_over, 3000);
}

}  // namespace
}  // namespace chat_indexer

namespace chat_indexer {
namespace {

// The normalized text is the text's pieces between white space, each
// lower-cased, joined by one space, whatever mix of ASCII, characters whose
// lower case is longer (İ, Ⱥ) and white space beyond ASCII it holds, in
// texts short and long (long runs of ASCII are taken sixteen bytes at a
// time, white space falling on either side of their edges).
TEST(FindMatcher, NormalizingIsSplittingLowerCasingAndJoining) {
  const std::vector<std::string> pieces = {"a",
                                           "Bc",
                                           " ",
                                           "\t\n",
                                           "\xC2\xA0",
                                           "\xE2\x80\x83",
                                           "\xC4\xB0",
                                           "\xCE\xA3",
                                           "\xC3\x89t\xC3\xA9",
                                           "Z9",
                                           "  ",
                                           "\xE1\xBA\x9E",
                                           "The Quick BROWN fox",
                                           "jumps-over_the[LAZY]dog!",
                                           "\r\n",
                                           "\x0B\x0C",
                                           "\x01\x7F",
                                           "\xC2\x85",
                                           "\xC8\xBA",
                                           "\xD0\x98\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBA\xD0\xB0",
                                           "\xE6\x96\x87\xE7\xAB\xA0",
                                           "\xE3\x80\x80",
                                           "\xF0\x9F\x98\x80"};
  std::uint32_t seed = 17;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  for (int n = 0; n < 6000; ++n) {
    std::string text;
    for (int k = 0, len = static_cast<int>(next() % (n % 2 ? 12 : 60)); k < len; ++k)
      text += pieces[next() % pieces.size()];
    std::string expected;
    for (auto piece : unicode::split_white_space(text))
      expected += (expected.empty() ? "" : " ") + unicode::to_lower(piece);
    EXPECT_EQ(normalize_find_text(text), expected) << text;
  }
}

// Every character of one or two bytes, alone and between words, and every
// hundredth one beyond: lower-cased or taken as white space as the
// character rules say.
TEST(FindMatcher, NormalizingEveryCharacterAsTheCharacterRulesSay) {
  for (char32_t c = 1; c < 0x110000; c = c < 0x800 ? c + 1 : c + 97) {
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string ch;
    unicode::append(ch, c);
    std::string lower;
    unicode::append_lower(lower, c);
    const bool space = unicode::is_white_space(c);
    EXPECT_EQ(normalize_find_text(ch), space ? "" : lower) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(normalize_find_text("Ab " + ch + ch + "Cd"), space ? "ab cd" : "ab " + lower + lower + "cd")
        << static_cast<std::uint32_t>(c);
  }
}

// Lines passed over unparsed are valid records that count 0, as parsing and
// counting them says. Random lines from record pieces, valid and broken.
TEST(FindTranscriptLines, LinesPassedOverUnparsedAreValidAndCountNothing) {
  const std::vector<std::string> members = {R"("role":"user")",
                                            R"("role":"assistant")",
                                            R"("role":"tool")",
                                            R"("role":5)",
                                            R"("id":"m1")",
                                            R"("id":null)",
                                            R"("messageIndex":7)",
                                            R"("messageIndex":0)",
                                            R"("messageIndex":-1)",
                                            R"("messageIndex":1.5)",
                                            R"("messageIndex":01)",
                                            R"("messageIndex":18446744073709551615)",
                                            R"("hidden":true)",
                                            R"("hidden":false)",
                                            R"("hidden":null)",
                                            R"("parts":[])",
                                            R"("parts":{})",
                                            R"("parts":[{"type":"text","text":"hay needle"}])",
                                            R"("content":null)",
                                            R"("content":"hay")",
                                            R"("content":"Nee**dle** hay")",
                                            R"("content":"needle")",
                                            R"("content":"x\u0041")",
                                            R"("content":"é İ")",
                                            "\"content\":\"ctl\x01\"",
                                            "\"content\":\"bad\xff\"",
                                            R"("x":[1,{"a":[true,-0]}])",
                                            R"("x":1e5)",
                                            R"("x":[1,])",
                                            R"("x":tru)",
                                            R"("x":"\n")",
                                            R"("x")",
                                            R"("y":{"z":{}})",
                                            "\"content\":\"a longer text\x1f and more\"",
                                            R"("content":"a longer text \\ and more")",
                                            "\"content\":\"a longer text \xC3\xA9\xC3 and more\""};
  const std::vector<std::string> glue = {",", ",", ",", " , ", "", ",,"};
  const std::vector<FindMatcher> matchers = {build_find_matcher("needle", false), build_find_matcher("hay", true),
                                             build_find_matcher("needle x", false)};
  std::uint32_t seed = 11;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  int passed_over = 0, valid = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string line = next() % 8 ? "{" : " [";
    for (int k = 0, len = static_cast<int>(next() % 6); k < len; ++k)
      line += (k ? glue[next() % glue.size()] : "") + members[next() % members.size()];
    line += next() % 10 ? "}" : "} x";
    if (next() % 3 == 0) {  // most lines as the host writes them
      line = "{\"id\":\"m\",\"messageIndex\":" + std::to_string(n) + ",\"role\":\"" + (n % 2 ? "user" : "assistant") +
             "\"," + members[next() % members.size()] + "}";
    }
    const auto parsed = parse_message_line(line, /*with_identity=*/true);
    valid += parsed.has_value();
    if (plainly_valid_message_line(line)) { EXPECT_TRUE(parsed.has_value()) << line; }
    for (const auto& m : matchers) {
      if (!line_counts_nothing(line, m)) continue;
      ++passed_over;
      ASSERT_TRUE(parsed.has_value()) << line;
      EXPECT_EQ(find_in_message(*parsed, m).count, 0u) << line;
    }
  }
  EXPECT_GT(valid, 2000);
  EXPECT_GT(passed_over, 1000);
}

}  // namespace
}  // namespace chat_indexer

namespace chat_indexer {
namespace {

// The count as find defines it, step by step on the parsed record: the
// message's text, cleaned, normalized, then looked at from every character
// on: a phrase's occurrences each after the one before, and a word where it
// first occurs after no letter or digit, which may be inside an earlier
// occurrence ("xİİİ" holds "İİ" after "xİ").
// `unbounded`: an assistant's text (without tags) as the parser reads it
// when handed the text as it is, none of the stand-ins find gives it.
std::uint64_t reference_count(const TranscriptMessage& m, const FindMatcher& matcher, bool unbounded = false) {
  if (!matcher.has_term() || m.hidden || (m.role != "user" && m.role != "assistant")) return 0;
  auto text = message_text(m);
  if (!text) return 0;
  // The matchers of a message are counted one after another: its text is
  // cleaned and its characters found once.
  thread_local std::string last_role, last_text, normalized;
  thread_local bool last_unbounded = false;
  thread_local std::vector<std::size_t> starts;
  if (m.role != last_role || *text != last_text || unbounded != last_unbounded) {
    last_role = m.role;
    last_text = *text;
    last_unbounded = unbounded;
    normalized =
        normalize_find_text(unbounded ? markdown_plain_text_unbounded(*text) : clean_message_text(m.role, *text));
    starts.clear();
    for (std::size_t at = 0; at < normalized.size(); unicode::next(normalized, at)) starts.push_back(at);
  }
  auto holds_at = [&](std::size_t at, const std::string& term) {
    return normalized.compare(at, term.size(), term) == 0;
  };
  std::uint64_t count = 0;
  if (matcher.kind == FindMatcher::Kind::Phrase) {
    std::size_t free_from = 0;
    for (const std::size_t at : starts) {
      if (at < free_from || !holds_at(at, matcher.phrase)) continue;
      ++count;
      free_from = at + matcher.phrase.size();
    }
    return count;
  }
  for (const auto& word : matcher.words) {
    for (const std::size_t at : starts) {
      if (holds_at(at, word) && (at == 0 || !unicode::is_alphanumeric(unicode::previous(normalized, at)))) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The count through the parser alone, which the faster readers must give,
// checked against the rule above.
std::uint64_t parsed_count(const TranscriptMessage& m, const FindMatcher& matcher) {
  const std::uint64_t parsed = count_through_parser(m, matcher);
  EXPECT_EQ(parsed, reference_count(m, matcher)) << message_text(m).value_or("") << " / " << matcher.phrase;
  return parsed;
}

// Shapes each reader takes its own way, counted alike by all of them and
// by the parser: code spans after a run of backticks that nothing closes
// (cmark-gfm keeps a span as text unless it closes at the latest run of its
// length seen so far), and a word that occurs inside an earlier occurrence
// of itself ("İ" lower-cases to "i" and U+0307, which is no letter: "xİİİ"
// holds the words "İİ" after "xİ"), as plain text, in a heading, in a list,
// beyond ASCII and beside a table that only the parser reads.
TEST(FindInMessage, ReadersCountCodeSpansAndInnerOccurrencesAsTheParser) {
  const std::string wrap = "Wrap code in ``` fences. Use `ls` to list and `cat` to print.";
  const std::string long_run = "a " + std::string(81, '`') + "x" + std::string(81, '`') + " b";
  const std::string longest_run = "a " + std::string(80, '`') + "x" + std::string(80, '`') + " b";
  const CountCase cases[] = {
      {"span after an unclosed run", "assistant", wrap.c_str(), "and cat to", false, 0},
      {"the later span stays text", "assistant", wrap.c_str(), "and `cat` to", false, 1},
      {"the first span closes", "assistant", wrap.c_str(), "use ls to", false, 1},
      {"in a heading", "assistant", "# Use ``` and `ls` then `cat` too", "then `cat` too", false, 1},
      {"beyond ASCII", "assistant", "Caf\xC3\xA9 ``` and `ls` then `cat` too", "then `cat` too", false, 1},
      {"two lengths", "assistant", "a ``` b `c` d `e` f ``g`` h", "d `e` f g h", false, 1},
      {"a shorter run closed later", "assistant", "a `` b `c` d `e` f ``g`` h", "b `c` d", false, 1},
      {"a span before the unclosed run", "assistant", "`x` a ``` b `c` d", "x a ``` b c d", false, 1},
      {"a run longer than 80 opens nothing", "assistant", long_run.c_str(), "`x`", false, 1},
      {"a run of 80 opens a span", "assistant", longest_run.c_str(), "a x b", false, 1},
      {"inner occurrence, user", "user", "x\xC4\xB0\xC4\xB0\xC4\xB0", "\xC4\xB0\xC4\xB0", true, 1},
      {"inner occurrence, plain assistant", "assistant", "x\xC4\xB0\xC4\xB0\xC4\xB0", "\xC4\xB0\xC4\xB0", true, 1},
      {"inner occurrence, heading", "assistant", "# x\xC4\xB0\xC4\xB0\xC4\xB0", "\xC4\xB0\xC4\xB0", true, 1},
      {"inner occurrence, list", "assistant", "- x\xC4\xB0\xC4\xB0\xC4\xB0 *y*", "\xC4\xB0\xC4\xB0", true, 1},
      {"inner occurrence, table", "assistant", "x\xC4\xB0\xC4\xB0\xC4\xB0\n\n| a |\n|---|\n| b |", "\xC4\xB0\xC4\xB0",
       true, 1},
      {"joined everywhere", "assistant", "# x\xC4\xB0y\xC4\xB0", "\xC4\xB0", true, 0},
  };
  for (const auto& c : cases) {
    const auto m = message(c.role, c.text);
    const auto matcher = build_find_matcher(c.query, c.words);
    EXPECT_EQ(count_through_parser(m, matcher), c.expected) << c.name;
    EXPECT_EQ(reference_count(m, matcher), c.expected) << c.name;
    EXPECT_EQ(find_in_message(m, matcher).count, c.expected) << c.name;
  }
}

// Assistant text of paragraphs, emphasis, code spans and links is counted
// without the Markdown parser; every count must be the parser's. Random
// texts over those pieces, delimiters next to and inside the words.
TEST(FindInMessage, MarkdownCountedWithoutTheParserCountsAsParsed) {
  const std::vector<std::string> pieces = {"needle", "Nee", "dle", "hay",   "a1",     "x",      " ",    "  ", "\n",
                                           "\n\n",   "**",  "*",   "_",     "__",     "~~",     "~",    "`",  "``",
                                           "[",      "]",   "(u)", "(x y)", "[l](u)", "[",      "](",   ")",  "!",
                                           "1",      "#",   "*x",  "\n* ",  "\n   ",  "\n    ", ".",    "-",  "=",
                                           "\n==",   "'",   "\"",  "/",     "```",    "`x`",    "``x``"};
  const std::vector<FindMatcher> matchers = {
      build_find_matcher("needle", false),    build_find_matcher("needle hay", false),
      build_find_matcher("x x", false),       build_find_matcher("ee", false),
      build_find_matcher("needle hay", true), build_find_matcher("dle a1 x", true),
      build_find_matcher("`x` x", false)};
  std::uint32_t seed = 41;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  int counted = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    for (int k = 0, len = 1 + static_cast<int>(next() % 20); k < len; ++k) text += pieces[next() % pieces.size()];
    const auto m = message("assistant", text);
    for (const auto& matcher : matchers) {
      const std::uint64_t expected = parsed_count(m, matcher);
      counted += expected > 0;
      ASSERT_EQ(find_in_message(m, matcher).count, expected) << text << " / " << matcher.phrase;
    }
  }
  EXPECT_GT(counted, 3000);
}

// Headings, lists, fenced code and text beyond ASCII are read without the
// parser too; every count must still be the parser's, and so must a phrase
// of the parser's whole normalized text. Random texts over line starts
// (markers, indentation, thematic breaks, setext lines, fences, closing
// hashes) and inline pieces with characters beyond ASCII and bytes that only
// code may hold, then a table of shapes the read must leave to the parser or
// read as the parser does.
TEST(FindInMessage, ListsAndHeadingsCountedWithoutTheParserCountAsParsed) {
  const std::vector<std::string> starts = {
      "",           "\n",       "\n\n",       "\n- ",       "\n+ ",       "\n* ",
      "\n-  ",      "\n-",      "\n- -",      "\n* * *",    "\n  - ",     "\n   + ",
      "\n    - ",   "\n     ",  "\n  ",       "\n# ",       "\n## ",      "\n###### ",
      "\n####### ", "\n#",      "\n-     ",   "\n---",      "\n===",      "\n```",
      "\n1. ",      "\n2) ",    "\n> ",       "\n    ",     "\n#x",       "\n-x",
      "\n3. ",      "\n01. ",   "\n  2. ",    "\n   1) ",   "\n10. ",     "\n1234567890. ",
      "\n1.",       "\n2.5 ",   "\n~~~",      "\n````",     "\n```py",    "\n``` x`",
      "\n   ```",   "\n  ~~~~", "\n```  ",    "\n\t",       "\n\t```",    "\n\\- ",
      "\n\\# ",     "\n\\```",  "\n      - ", "\n     1. ", "\n        ", "\n      ",
      "\n    3. ",  "\n    # ", "\n      ## "};
  const std::vector<std::string> inlines = {"needle",
                                            "Caf\xC3\xA9",
                                            "CAF\xC3\x89",
                                            "\xCE\xA3\xCE\xB1\xCF\x82",
                                            "\xC8\xBA",
                                            "\xC4\xB0",
                                            "\xE6\x96\x87\xE7\xAB\xA0",
                                            "\xC2\xA0",
                                            "\xE3\x80\x80",
                                            "hay",
                                            " ",
                                            "  ",
                                            "x",
                                            "*",
                                            "**",
                                            "_",
                                            "~~",
                                            "`",
                                            "[l](u)",
                                            "[",
                                            "]",
                                            "(u)",
                                            "!",
                                            "#",
                                            " #",
                                            "-",
                                            "1.",
                                            "<b>",
                                            "a < b",
                                            "&amp;",
                                            "\\*",
                                            "|",
                                            "\t",
                                            "\r",
                                            "\x01",
                                            "<THINKING>",
                                            "</pasted>",
                                            "<questions x=1>",
                                            "\\",
                                            "\\\n",
                                            "\\`",
                                            "\\[",
                                            "\\!",
                                            "\\#",
                                            "\\-",
                                            "\\a",
                                            "\\\xC3\xA9",
                                            "&",
                                            "R&D ",
                                            "&#x41;",
                                            "&copy",
                                            "[a\\]b](u)",
                                            "[a](u\\)v)",
                                            "```",
                                            "`x`",
                                            "\xC4\xB0\xC4\xB0"};
  const std::vector<FindMatcher> fixed = {build_find_matcher("needle", false),
                                          build_find_matcher("caf\xC3\xA9", false),
                                          build_find_matcher("needle caf\xC3\xA9", false),
                                          build_find_matcher("\xCF\x83\xCE\xB1\xCF\x83", false),
                                          build_find_matcher("\xE6\x96\x87\xE7\xAB\xA0 hay", false),
                                          build_find_matcher("x x", false),
                                          build_find_matcher("caf\xC3\xA9 hay", true),
                                          build_find_matcher("\xE2\xB1\xA5 l", true),
                                          build_find_matcher("\xC4\xB0\xC4\xB0", true),
                                          build_find_matcher("x `x`", false)};
  std::uint32_t seed = 73;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  auto check = [&](const std::string& text) {
    const auto m = message("assistant", text);
    std::vector<FindMatcher> matchers = fixed;
    const std::string whole = normalize_find_text(markdown_plain_text(text));
    if (!whole.empty()) matchers.push_back(build_find_matcher(whole, false));
    int counted = 0;
    for (const auto& matcher : matchers) {
      const std::uint64_t expected = parsed_count(m, matcher);
      counted += expected > 0;
      EXPECT_EQ(find_in_message(m, matcher).count, expected) << text << " / " << matcher.phrase;
    }
    return counted;
  };
  int counted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text = n % 3 ? "## " : "- ";
    for (int line = 0, lines = 1 + static_cast<int>(next() % 6); line < lines; ++line) {
      if (line) text += starts[next() % starts.size()];
      for (int k = 0, len = 1 + static_cast<int>(next() % 6); k < len; ++k) text += inlines[next() % inlines.size()];
    }
    counted += check(text);
  }
  EXPECT_GT(counted, 20000);
  for (const char* text : {"## Caf\xC3\xA9 notes\n\n- one needle\n- [two](https://example.com)\n  - nested ~~gone~~\n",
                           "# needle #\n",
                           "# needle#\n",
                           "#needle\n",
                           "####### needle\n",
                           "#\n\nneedle",
                           "# \xC3\xA9 #  \n",
                           "- needle\n---\n",
                           "needle\n===\n",
                           "- \n  needle\n",
                           "-\n  needle\n",
                           "-     needle\n",
                           "- a\n\n      needle *x*\n",
                           "- a\n\n    needle\n",
                           "- a\n    - needle\n",
                           "- a\n  - needle\n",
                           "- a\n      - needle\n",
                           "* * *\nneedle\n",
                           "- - -\nneedle\n",
                           "*  needle\n",
                           "+ needle\n+ [x] caf\xC3\xA9\n",
                           "- [ ] needle\n",
                           "- [x] needle\n",
                           "- [l]: /u\n\n[l]\n",
                           "- a\n[l]: /u\nneedle [l]\n",
                           "# [l]: /u\n\n[l] needle\n",
                           "needle\n    # x\n",
                           "# h\n    needle **x**\n",
                           "1. needle\n2. caf\xC3\xA9\n",
                           "- a\n2. needle\n",
                           "- caf\xC3\xA9\n  2. needle\n",
                           "1. caf\xC3\xA9\n2. needle\n3. x\n",
                           "1. a\n   2. needle\n",
                           "1. a\n  2. needle\n",
                           "para\n2. needle\n",
                           "para\n1. needle\n",
                           "- a\n\n  para\n2. needle\n",
                           "10. a\n11. needle\n",
                           "1. a\nlazy\n2. needle\n",
                           "1.  \n2. needle\n",
                           "- `needle`\n- ``caf\xC3\xA9 ``\n",
                           "- caf\xC3\xA9 **needle**\n",
                           "- caf\xC3\xA9**needle**\n",
                           "\xC3\xA9*needle*\xC3\xA9 needle\n",
                           "\xC2\xA0*needle*\xC2\xA0\n",
                           "- needle\n> quote caf\xC3\xA9\n",
                           "- needle\n```\ncode *caf\xC3\xA9*\n```\n",
                           "   - needle\n    caf\xC3\xA9\n",
                           "- needle\n\n  caf\xC3\xA9 [l](u)\n",
                           "## caf\xC3\xA9 ![img](u) needle\n",
                           "```\nneedle **x** [l](u) <b> &amp; \\* | \t\n```\n- caf\xC3\xA9 needle\n",
                           "- a\n```py\nneedle\n```\nneedle x\n",
                           "- a\n  ```\n  needle\n  ```\n",
                           "```\nneedle\n``\nx\n",
                           "```\nneedle\n``` x\n~~~\n",
                           "~~~\n```\nneedle\n~~~\n",
                           "````\nneedle\n```\nx\n````\n",
                           "```\nnee<pasted>dle</pasted>\n```\n",
                           "```\n<thinking>needle</thinking>\n```\n",
                           "```\nneedle\r\n```\n",
                           "``` `x`\nneedle\n",
                           "para\n```\nneedle *x*\n```\n",
                           "   ```\nneedle\n```\n",
                           "```\nneedle\n   ```\nx\n",
                           "```\nneedle\n    ```\nx\n",
                           "```\nneedle\n```\t\nx\n",
                           "```\n\tneedle \x01\n",
                           "nee\\*dle\\* needle\n",
                           "needle\\\nx\\\n\nneedle\\",
                           "# needle \\\n",
                           "\\``needle` x`",
                           "`a\\``needle",
                           "R&D needle &amp; x",
                           "needle &#42;x",
                           "C:\\Users\\needle",
                           "\\[needle](u)",
                           "[a\\]needle](u)",
                           "\\*needle*",
                           "- \\[ ] needle\n",
                           "\\# needle\n\\- needle\n",
                           "1. a\n    - needle\n    - b\n2. c\n",
                           "1. a\n    - b\n      - needle\n   3. c\n",
                           "- a\n\n      needle\n",
                           "- a\n  - b\n\n        needle\n",
                           "- a\n  - b\n\n      needle *x*\n",
                           "- a\n    # needle\n",
                           "- a\n  - b\nlazy\n    2. needle\n",
                           "1. a\n   2. needle\n",
                           "- a\n  1. b\n  2. needle\n"})
    check(text);
}

// A JSON string of `text`, some characters written as escapes.
std::string json_string(std::string_view text, std::uint32_t escape_every) {
  std::string out = "\"";
  std::size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    char hex[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || (b < 0x80 && escape_every && ++n % escape_every == 0)) {
      std::snprintf(hex, sizeof hex, "\\u%04x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Strings with escapes are decoded in place as the reader decodes them, or
// left to it: single-character escapes anywhere in a text, next to
// characters beyond ASCII, with \u escapes, and broken ones.
TEST(FindTranscriptLines, EscapesReadInPlaceAsTheReaderReadsThem) {
  struct Case {
    const char* content;  // as written between the quotes
    bool in_place;        // the scan settles it
  };
  const Case cases[] = {
      {R"(a\nb)", true},
      {R"(\n\nlead and trail\n)", true},
      {R"(tab\there \"quoted\" back\\slash sl\/ash \r\b\f)", true},
      {"caf\xC3\xA9\\n\xD0\x98\\t\xE6\x96\x87", true},
      {R"(\\\\\"\\)", true},
      {R"(mixed \n and \u0041 \t)", true},
      {R"(pair \ud83d\ude00 \n)", true},
      {R"(bad \x escape)", false},
      {R"(short \u12 escape)", false},
      {R"(lone \udc00 \n)", false},
      {"after \\n bad \xC3 byte", false},
      {"after \\n control \x01 byte", false},
      {"bad \xFF before \\n", false},
      {R"(ends in a backslash \)", false},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"id":"m","messageIndex":1,"role":"user","content":")") + c.content + "\"}";
    const auto parsed = parse_message_line(line, /*with_identity=*/true);
    MessageLineView view;
    const bool in_place = view_message_line(line, view);
    EXPECT_EQ(in_place, c.in_place) << line;
    EXPECT_EQ(parsed.has_value(), c.in_place) << line;
    if (!in_place || !parsed) continue;
    const auto text = message_text(*parsed);
    ASSERT_TRUE(text && view.text) << line;
    EXPECT_EQ(*view.text, *text) << line;
  }
}

// Records read in place count exactly as the parsed record counted step by
// step does, and hold the same fields; lines the scan cannot settle are left
// to the parser. Random transcript lines: Markdown and tags, escapes,
// characters beyond ASCII, text parts, broken records and long texts.
TEST(FindTranscriptLines, LinesReadInPlaceCountAsParsedRecords) {
  const std::vector<std::string> pieces = {"needle",
                                           "Needle",
                                           "NEEDLE",
                                           "nee",
                                           "dle",
                                           "hay",
                                           " ",
                                           "  ",
                                           "\n",
                                           "\n\n",
                                           "\t",
                                           "x",
                                           "a1",
                                           "**",
                                           "*",
                                           "_",
                                           "__",
                                           "~~",
                                           "~",
                                           "`",
                                           "``",
                                           "```",
                                           "[",
                                           "]",
                                           "(",
                                           ")",
                                           "[link]",
                                           "(u)",
                                           "(https://needle.example/x)",
                                           "![",
                                           "!",
                                           "# ",
                                           "- ",
                                           "* ",
                                           "1. ",
                                           "2)",
                                           "> ",
                                           "|",
                                           "=",
                                           "---",
                                           "    ",
                                           "&amp;",
                                           "\\",
                                           "<b>",
                                           "</b>",
                                           "<thinking>",
                                           "</thinking>",
                                           "<user_message>",
                                           "(chip:c)",
                                           "](chip:z)",
                                           "é",
                                           "İ",
                                           "\xE2\x80\x83",
                                           "\xC2\xA0",
                                           ".",
                                           ",",
                                           "'",
                                           "\r",
                                           "\"",
                                           "\x01"};
  const std::vector<FindMatcher> matchers = {
      build_find_matcher("needle", false), build_find_matcher("needle hay", false), build_find_matcher("nee", false),
      build_find_matcher("x x", false),    build_find_matcher("needle hay", true),  build_find_matcher("dle a1", true),
      build_find_matcher("link u", true),  build_find_matcher("*x*", false)};
  std::uint32_t seed = 23;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  auto random_text = [&](int most) {
    std::string text;
    for (int k = 0, len = static_cast<int>(next() % most); k < len; ++k) text += pieces[next() % pieces.size()];
    return text;
  };
  int in_place = 0, counted = 0;
  for (int n = 0; n < 5000; ++n) {
    const std::uint32_t escapes = next() % 4 == 0 ? 1 + next() % 7 : 0;
    const char* roles[] = {"user", "assistant", "assistant", "tool"};
    std::string line = "{\"id\":" + json_string("m" + std::to_string(n), escapes) +
                       ",\"messageIndex\":" + std::to_string(n) +
                       ",\"role\":" + json_string(roles[next() % 4], escapes);
    if (next() % 10 == 0) line += R"(,"hidden":true)";
    const std::uint32_t shape = next() % 10;
    if (shape < 6) {
      std::string text = random_text(next() % 100 == 0 ? 3000 : 24);
      line += ",\"content\":" + json_string(text, escapes);
    } else {
      line += shape == 6 ? R"(,"content":null)" : "";
      line += ",\"parts\":[";
      for (int p = 0, parts = static_cast<int>(next() % 4); p < parts; ++p) {
        if (p) line += ',';
        const std::string text = json_string(random_text(12), escapes);
        switch (next() % 6) {
          case 0: line += "{\"type\":\"text\",\"text\":" + text + "}"; break;
          case 1: line += "{\"text\":" + text + ",\"type\":\"text\",\"metadata\":{\"filename\":null}}"; break;
          case 2: line += "{\"type\":\"text\",\"text\":" + text + ",\"metadata\":{\"name\":\"f\"}}"; break;
          case 3: line += "{\"type\":\"text\",\"text\":" + text + ",\"type\":\"tool-call\"}"; break;
          case 4: line += "{\"type\":\"text\",\"text\":5,\"text\":" + text + "}"; break;
          default: line += "[\"text\"," + text + "]"; break;
        }
      }
      line += "]";
    }
    line += next() % 30 == 0 ? "},1" : "}";
    const auto parsed = parse_message_line(line, /*with_identity=*/true);
    MessageLineView view;
    if (!view_message_line(line, view)) continue;
    ++in_place;
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(view.role, parsed->role) << line;
    EXPECT_EQ(view.id, parsed->id) << line;
    EXPECT_EQ(view.message_index, parsed->message_index) << line;
    EXPECT_EQ(view.hidden, parsed->hidden) << line;
    const auto text = message_text(*parsed);
    EXPECT_EQ(view.text.has_value(), text.has_value()) << line;
    if (view.text && text) { EXPECT_EQ(*view.text, *text) << line; }
    for (const auto& m : matchers) {
      const std::uint64_t expected = parsed_count(*parsed, m);
      counted += expected > 0;
      EXPECT_EQ(count_in_line(view, m), expected) << line << " / " << m.phrase;
      EXPECT_EQ(find_in_message(*parsed, m).count, expected) << line << " / " << m.phrase;
    }
  }
  EXPECT_GT(in_place, 3500);
  EXPECT_GT(counted, 1200);
}

// Lines of more than 256 pipes reach the parser with their pipes as a
// stand-in, put back by where the parser put them: a cell break in a table's
// cell, a pipe anywhere else. Random messages of table lines, lines that end
// a table (indented as code, lazy, list items, one numbered from 2), a
// heading's dashes, wide rows, wide tables, wide delimiter rows under a
// header of another width, and the stand-in's candidate marks with the
// references that name them: find counts every query as the parser reads
// the message handed to it as it is. (A wide row's cells past its table's
// header, which the parser drops, are empty here; a wide table's
// delimiter row reads as its dashes, which no query holds.)
TEST(FindInMessage, WideLinesAndStandInMarksCountAsTheParserReads) {
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += piece;
    return t;
  };
  const std::string wide_row = "v|w" + repeat("|", 300);
  const std::string wide_header = "a|b" + repeat("|c", 299), wide_delimiter = "-|-" + repeat("|-", 299);
  const std::string marks = "foo\u2E2Ebar \uA60E \uA60F \u2E18 \u1362 \u166E \uA4FF \uA673";
  const std::vector<std::string> lines = {"h|h",
                                          "-|-",
                                          "h|h|h",
                                          "-|-|-",
                                          "    code",
                                          "> h|h",
                                          "> -|-",
                                          "- h|h",
                                          "  -|-",
                                          "2. h|h",
                                          "   -|-",
                                          "2.|h",
                                          "h",
                                          "-",
                                          "",
                                          "lazy",
                                          "p|q",
                                          "> p|q",
                                          wide_row,
                                          "|" + wide_row,
                                          "> " + wide_row,
                                          "    " + wide_row,
                                          "2. " + wide_row,
                                          "- " + wide_row,
                                          "2.|" + wide_row,
                                          wide_header,
                                          wide_delimiter,
                                          wide_delimiter + "|-",
                                          "2. " + wide_header,
                                          "> " + wide_delimiter,
                                          marks,
                                          "&#x2E2E; &#42510; `\u2E2E|x`",
                                          "x\\|y \\\\|z",
                                          "![[]()*[a](b)",
                                          "*[a](b) ![",
                                          "] [a](b)*"};
  const char* queries[] = {"v|w",          "v w",     "a b",    "b c",    "c c",  "p|q",    "p q", "h|h", "h h",
                           "foo\u2E2Ebar", "foo bar", "\u2E2E", "\uA60E", "code", "q lazy", "x|y", "aa"};
  std::vector<FindMatcher> matchers;
  for (const char* q : queries) matchers.push_back(build_find_matcher(q, false));
  matchers.push_back(build_find_matcher("v w lazy", true));
  // The text with its long runs shortened ("[|x300]").
  auto shown = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t period = 1, runs = 1;
      for (const std::size_t p : {1u, 2u}) {
        std::size_t r = 1;
        while (i + (r + 1) * p <= text.size() && text.compare(i + r * p, p, text, i, p) == 0) ++r;
        if (r > 4 && r * p > runs * period) period = p, runs = r;
      }
      if (runs > 4) {
        out += "[" + text.substr(i, period) + "x" + std::to_string(runs) + "]";
        i += runs * period;
      } else {
        out += text[i++];
      }
    }
    return out;
  };
  auto check = [&](const std::string& text) {
    const auto m = message("assistant", text);
    int counted = 0;
    for (const auto& matcher : matchers) {
      const std::uint64_t expected = reference_count(m, matcher, /*unbounded=*/true);
      counted += expected > 0;
      EXPECT_EQ(find_in_message(m, matcher).count, expected) << shown(text) << " / " << matcher.phrase;
    }
    return counted;
  };
  std::uint32_t seed = 118;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223, seed >> 8; };
  int counted = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = 0, len = 1 + static_cast<int>(next() % 7); k < len; ++k) {
      if (k) text += "\n";
      text += lines[next() % lines.size()];
    }
    counted += check(text);
  }
  EXPECT_GT(counted, 3000);
  const std::string shapes[] = {
      "h|h\n-|-\n    code\na|b\n-|-\n" + wide_row,   "> h|h\n> -|-\nlazy\na|b\n-|-\n" + wide_row,
      "h|h\n-|-\nx\n2. a|b\n   -|-\n   " + wide_row, "2.|" + wide_header + "\n" + wide_delimiter + "|-\n" + wide_row,
      "h|h\n" + wide_delimiter + "\n" + wide_row,    "h\n-\n" + repeat("x|", 300) + "x",
      "> h|h\n-|-\n" + repeat("x|", 300) + "x",      marks + "\n\nh|h\n-|-\n" + wide_row + "\n\n" + marks,
  };
  for (const auto& text : shapes) check(text);
  for (const auto& text : {"h\n-\n" + repeat("x|", 300) + "x", "> h|h\n-|-\n" + repeat("x|", 300) + "x"})
    EXPECT_EQ(count(message("assistant", text), "x|x", false), 150u) << text.substr(0, 20);
  EXPECT_EQ(count(message("assistant", marks + "\n\nh|h\n-|-\n" + wide_row), "foo bar", false), 0u);
}

// Past the budget on the parser's bracket searches, the image and link
// openers no ']' pops reach it as text, which they are: a paragraph of them
// reads as the parser reads it handed the text as it is. A paragraph whose
// walks cost more even so (emphasis held open across links) is counted from
// the reader without the parser, whose reading it is too; one of many links
// among emphasis as people write it stays within the budget.
TEST(FindInMessage, BracketsPastTheBudgetCountAsTheParserReads) {
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += piece;
    return t;
  };
  struct Case {
    std::string text, query;
    bool found = true;  // whether the parser's reading holds the query
  } cases[] = {
      {repeat("n ![[]()", 12000), "n"},
      {repeat("![[a](b) ", 12000) + "\n\n" + repeat("[a](b) ", 10), "a"},
      {"x\n\n" + repeat("![x [a](b) c ", 12000), "a c"},
      {repeat("*[a](b)", 12000), "aa"},
      {repeat("*[a](b)", 12000) + "\n\n" + repeat("[a](b) ", 10), "a a"},
      // A ']' in a code span or a tag pops no opener: the image openers
      // before it stay open under the links after it.
      {repeat("n ![`]`[]()", 12000), "n"},
      {repeat("n ![<b title=']'>", 6000) + repeat("[]()", 6000), "n"},
      // A bracket in a link's destination or title is neither opener nor
      // closer: the image after the links reads as the parser reads it.
      {repeat("n ![[]()", 12000) + "\n\n![b [a](x '[') c](y)", "y", false},
      {repeat("n ![[]()", 12000) + "\n\n![b [a](x '[') c](y)", "c](y)", false},
      {repeat("n ![[]()", 12000) + "\n\n![b [a](x \"[\") c](y)", "c](y)", false},
      {repeat("n ![[]()", 12000) + "\n\n![b [a](x ([)) c](y)", "c](y)", false},
      {repeat("n ![[]()", 12000) + "\n\n![b [a](x[) c](y)", "c](y)", false},
      // A title run onto a line this reading cannot follow, and links a
      // reference definition makes: no opener of theirs is taken for
      // unclosed.
      {repeat("n ![[](x '\n-]')", 8000), "n"},
      {"[r]: u\n\n" + repeat("n ![[r]", 12000) + "\n\n![b [r] c](y)", "c](y)", false},
      // Many links in a paragraph of emphasis, as people write them: the
      // parser's own walks, within the budget.
      {repeat("**bold** [link](x) ", 4000), "bold link"},
      {repeat("_a_ ![i](x) [link](x) ", 2000), "a link"},
  };
  for (const auto& c : cases) {
    const auto m = message("assistant", c.text);
    const FindMatcher matcher = build_find_matcher(c.query, false);
    const std::uint64_t expected = reference_count(m, matcher, /*unbounded=*/true);
    EXPECT_EQ(expected > 0, c.found) << c.text.substr(0, 20) << " / " << c.query;
    EXPECT_EQ(find_in_message(m, matcher).count, expected) << c.text.substr(0, 20) << " / " << c.query;
  }
}

}  // namespace
}  // namespace chat_indexer
