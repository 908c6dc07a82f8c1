// Phrases without word positions: the stored-text check against the
// engine's own positional phrase matching, over indexes of both kinds.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "chat-indexer/src/engine.hpp"
#include "chat-indexer/src/index.hpp"
#include "chat-indexer/src/ledger.hpp"
#include "chat-indexer/src/pair_filters.hpp"
#include "chat-indexer/src/search.hpp"
#include "common/testing/fixtures.hpp"

namespace chat_indexer {
namespace {

namespace fs = std::filesystem;

TEST(Phrase, HoldsPhrase) {
  const std::string long39(39, 'a'), long40(40, 'b');
  struct Case {
    std::string text;
    std::vector<std::string> phrase;
    bool holds;
  } cases[] = {
      {"red fox jumps", {"red", "fox"}, true},
      {"red fox jumps", {"fox", "jumps"}, true},  // at the end
      {"red fox jumps", {"red", "jumps"}, false},
      {"fox red", {"red", "fox"}, false},
      {"Red-FOX", {"red", "fox"}, true},  // case and separators
      {"red\nfox", {"red", "fox"}, true},
      {"red " + long40 + " fox", {"red", "fox"}, true},  // a dropped token takes no position
      {"red " + long39 + " fox", {"red", "fox"}, false},
      {"x " + long39 + " fox", {long39, "fox"}, true},
      {"a a b", {"a", "b"}, true},  // repeated tokens
      {"a b a b", {"a", "b", "a"}, true},
      {"a b b a", {"a", "b", "a"}, false},
      {"a a", {"a", "a"}, true},
      {"a b a", {"a", "a"}, false},
      {"a a a b", {"a", "a", "b"}, true},
      {"Ünïcode WORD", {"ünïcode", "word"}, true},
      {"\xE2\x84\xAA"
       "elvin scale",
       {"kelvin", "scale"},
       true},  // a Kelvin sign lower-cases to ASCII
      {"redfox", {"red", "fox"}, false},
      {"red foxes", {"red", "fox"}, false},
      {"bred fox", {"red", "fox"}, false},
      {"a red. fox", {"red", "fox"}, true},
      {"the red-fox-jumps over", {"red", "fox", "jumps"}, true},
      {"the red-fox-jump over", {"red", "fox", "jumps"}, false},
      {"x jumps " + long40 + " over red " + long40 + " jumps", {"over", "red", "jumps"}, true},
      {"an " + long40 + "red fox", {"red", "fox"}, false},  // "…bbbred" is one long token
      {"ünï red fox", {"red", "fox"}, true},
      {"Ünï red fox", {"ünï", "red", "fox"}, true},
      {"red fox ünï", {"red", "fox"}, true},
      {"", {"red", "fox"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_phrase(c.text, c.phrase), c.holds) << c.text;
}

void put_varint(std::string& out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
}

// The documents as earlier versions wrote them: every text token also at
// its position, the fields 100 positions apart (the wdf stays as it is),
// and the body texts in the stored record (version 2) rather than columns,
// without the filter of token pairs.
Xapian::Document positional_document(const ChatDocument& d) {
  Xapian::Document doc = to_engine_document(d);
  for (Xapian::valueno slot : {kUserBodySlot, kAssistantBodySlot, kToolTitleSlot, kBodyPairsSlot})
    if (!doc.get_value(slot).empty()) doc.remove_value(slot);
  std::string record = "\x02";
  for (const std::string* text : {&d.session_id, &d.transcript_path, &d.display_title, &d.user_body, &d.assistant_body,
                                  &d.tool_title, &d.companion_id}) {
    put_varint(record, text->size());
    record += *text;
  }
  for (std::uint64_t n : {d.created_at, d.updated_at, d.transcript_revision}) put_varint(record, n);
  record += static_cast<char>((d.is_hidden ? 1 : 0) | (d.is_root ? 2 : 0) | (d.has_user_message ? 4 : 0));
  doc.set_data(record);
  Xapian::termpos pos = 0;
  for (auto [field, text] :
       {std::pair{Field::Title, &d.title}, std::pair{Field::UserBody, &d.user_body},
        std::pair{Field::AssistantBody, &d.assistant_body}, std::pair{Field::ToolTitle, &d.tool_title}}) {
    for (const auto& token : tokenize(*text)) doc.add_posting(field_term(field, token.text), ++pos, 0);
    pos += 100;
  }
  return doc;
}

struct Corpus {
  std::vector<ChatDocument> docs;
  std::vector<std::vector<std::string>> words;  // each document's words as written
};

Corpus random_corpus(std::mt19937& rng) {
  static const std::vector<std::string> vocabulary = {"alpha",
                                                      "Alpha",
                                                      "ALPHA",
                                                      "beta",
                                                      "gamma",
                                                      "x",
                                                      "42",
                                                      "\xC3\x9Cn\xC3\xAF",
                                                      "\xC3\xBCN\xC3\x8F",
                                                      "\xE2\x84\xAA"
                                                      "elvin",
                                                      "kelvin",
                                                      std::string(39, 'q'),
                                                      std::string(39, 'Q'),
                                                      std::string(40, 'q')};
  static const std::vector<std::string> separators = {" ", "-", "\n", ". ", "\xE2\x80\x94", "  "};
  Corpus corpus;
  const int count = 20 + static_cast<int>(rng() % 40);
  for (int i = 0; i < count; ++i) {
    ChatDocument d;
    d.session_id = "s" + std::to_string(i);
    d.transcript_path = "sessions/" + d.session_id + "/transcript.jsonl";
    d.is_root = d.has_user_message = true;
    std::vector<std::string> words;
    std::string text = rng() % 3 ? "" : separators[rng() % separators.size()];
    for (int w = 0, n = static_cast<int>(rng() % 16); w < n; ++w) {
      // A narrow pick now and then, so that phrases repeat words.
      const std::size_t pick = rng() % 4 ? rng() % vocabulary.size() : rng() % 3;
      words.push_back(vocabulary[pick]);
      text += vocabulary[pick] + separators[rng() % separators.size()];
    }
    if (rng() % 2 && !text.empty()) text.pop_back();
    switch (rng() % 4) {
      case 0:
        d.document_kind = "metadata";
        d.title = d.display_title = text;
        break;
      case 1:
        d.document_kind = "user";
        d.display_title = "t";
        d.user_body = text;
        break;
      case 2:
        d.document_kind = "assistant";
        d.assistant_body = text;
        break;
      default: d.document_kind = "tool"; d.tool_title = text;
    }
    corpus.docs.push_back(std::move(d));
    corpus.words.push_back(std::move(words));
  }
  return corpus;
}

Field field_of(const ChatDocument& d) {
  if (d.document_kind == "metadata") return Field::Title;
  if (d.document_kind == "user") return Field::UserBody;
  if (d.document_kind == "assistant") return Field::AssistantBody;
  return Field::ToolTitle;
}

std::vector<std::pair<Xapian::docid, double>> ranked(const Xapian::Database& db, const Xapian::Query& query,
                                                     Xapian::doccount size) {
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  std::vector<std::pair<Xapian::docid, double>> out;
  const Xapian::MSet mset = enquire.get_mset(0, size);
  for (auto it = mset.begin(); it != mset.end(); ++it) out.emplace_back(*it, it.get_weight());
  return out;
}

void expect_same(const std::vector<std::pair<Xapian::docid, double>>& expected,
                 const std::vector<std::pair<Xapian::docid, double>>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, actual[i].first) << what << " #" << i;
    EXPECT_DOUBLE_EQ(expected[i].second, actual[i].second) << what << " #" << i;
  }
}

void expect_same_hits(const common::Result<std::vector<SearchHit>>& expected,
                      const common::Result<std::vector<SearchHit>>& actual, const std::string& what) {
  ASSERT_TRUE(expected && actual) << what;
  ASSERT_EQ(expected->size(), actual->size()) << what;
  for (std::size_t i = 0; i < expected->size(); ++i) {
    EXPECT_EQ((*expected)[i].session_id, (*actual)[i].session_id) << what;
    EXPECT_FLOAT_EQ((*expected)[i].score, (*actual)[i].score) << what;
    EXPECT_EQ((*expected)[i].snippet, (*actual)[i].snippet) << what;
  }
}

// A phrase taken from a corpus's words (upper-cased now and then), or
// words of any documents.
std::string random_phrase(std::mt19937& rng, const Corpus& corpus) {
  std::string text;
  const auto& source = corpus.words[rng() % corpus.words.size()];
  if (source.size() >= 2 && rng() % 3) {
    const std::size_t from = rng() % (source.size() - 1);
    const std::size_t length = std::min<std::size_t>(2 + rng() % 3, source.size() - from);
    for (std::size_t w = from; w < from + length; ++w) {
      std::string word = source[w];
      if (rng() % 2)
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      text += word + " ";
    }
    return text;
  }
  for (int w = 0, n = 2 + static_cast<int>(rng() % 2); w < n; ++w) {
    const auto& other = corpus.words[rng() % corpus.words.size()];
    text += (other.empty() ? std::string("x") : other[rng() % other.size()]) + " ";
  }
  return text;
}

// Random small corpora and phrases (taken from the documents' own words in
// another case, or random), matched with the stored-text check over an index
// without positions, one with them, and one half of each (an index of an
// earlier version that new documents joined), against the engine's
// positional phrase over the positional copy: the same documents with the
// same weights, as a bare phrase and in the phrase tier's shape, ranked
// whole and cut short.
TEST(Phrase, MatchesTheEnginePositionalPhrase) {
  std::mt19937 rng(2024);
  std::size_t matched = 0;
  for (int round = 0; round < 12; ++round) {
    const Corpus corpus = random_corpus(rng);
    testing_support::TempDir dir;
    Xapian::WritableDatabase plain((fs::path(dir.path()) / "plain").string(),
                                   Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
    Xapian::WritableDatabase positional((fs::path(dir.path()) / "positional").string(),
                                        Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
    Xapian::WritableDatabase mixed((fs::path(dir.path()) / "mixed").string(),
                                   Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
    for (std::size_t i = 0; i < corpus.docs.size(); ++i) {
      plain.add_document(to_engine_document(corpus.docs[i]));
      positional.add_document(positional_document(corpus.docs[i]));
      mixed.add_document(i % 2 ? to_engine_document(corpus.docs[i]) : positional_document(corpus.docs[i]));
    }
    plain.commit();
    positional.commit();
    mixed.commit();
    const Xapian::doccount all = positional.get_doccount();
    for (int q = 0; q < 40; ++q) {
      const std::string text = random_phrase(rng, corpus);
      std::vector<std::string> tokens;
      for (const auto& t : tokenize(text)) tokens.push_back(t.text);
      if (tokens.size() < 2) continue;
      const Field field = field_of(corpus.docs[rng() % corpus.docs.size()]);
      std::vector<Xapian::Query> terms, user, assistant;
      for (const auto& t : tokens) {
        terms.emplace_back(field_term(field, t));
        user.emplace_back(field_term(Field::UserBody, t));
        assistant.emplace_back(field_term(Field::AssistantBody, t));
      }
      const Xapian::Query engine_phrase(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size());
      auto tier = [&](const Xapian::Query& in_user, const Xapian::Query& in_assistant) {
        return Xapian::Query(
            Xapian::Query::OP_AND,
            Xapian::Query(field_term(Field::UserBody, tokens[0])) |
                Xapian::Query(field_term(Field::AssistantBody, tokens[0])),
            Xapian::Query(Xapian::Query::OP_OR, Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, in_user, 3.0),
                          Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, in_assistant, 1.0)));
      };
      const Xapian::Query engine_tier =
          tier(Xapian::Query(Xapian::Query::OP_PHRASE, user.begin(), user.end(), user.size()),
               Xapian::Query(Xapian::Query::OP_PHRASE, assistant.begin(), assistant.end(), assistant.size()));
      const auto expected = ranked(positional, engine_phrase, all);
      const auto expected_tier = ranked(positional, engine_tier, all);
      const auto expected_top = ranked(positional, engine_tier, 2);
      matched += expected.size();
      for (const auto* db : {&plain, &positional, &mixed}) {
        const std::string what = text + (db == &plain ? "(no positions)" : db == &mixed ? "(mixed)" : "(positions)");
        expect_same(expected, ranked(*db, phrase_query(field, tokens), all), what);
        const Xapian::Query ours =
            tier(phrase_query(Field::UserBody, tokens), phrase_query(Field::AssistantBody, tokens));
        expect_same(expected_tier, ranked(*db, ours, all), what + " tier");
        expect_same(expected_top, ranked(*db, ours, 2), what + " tier cut short");
      }
    }
  }
  // The phrases found something, so the comparison means something.
  EXPECT_GT(matched, 50u);
}

// The pairs file against the column it copies, in the store as the writer
// keeps it: random corpora committed in batches that replace and delete
// transcripts, with the database rewritten on the way (new numbers, new
// UUID). Every phrase finds the same documents with the same weights both
// ways, and every search gives the same hits; the file is what the checks
// read, and it rules documents out.
TEST(Phrase, PairsFileAnswersAsTheColumnDoes) {
  std::mt19937 rng(77);
  const std::uint64_t now = 1800000000000ull;
  SearchPhases phases;
  std::size_t matched = 0, rewrites = 0;
  for (int round = 0; round < 4; ++round) {
    testing_support::TempDir dir;
    auto store = SegmentStore::open(dir.path());
    ASSERT_TRUE(store);
    for (int batch = 0; batch < 4; ++batch) {
      // Paths repeat across batches ("sessions/s3/..."): a later batch
      // replaces the transcript.
      const Corpus corpus = random_corpus(rng);
      std::set<std::string> deleted;
      for (int k = 0; k < 3; ++k) deleted.insert("sessions/s" + std::to_string(rng() % 60) + "/transcript.jsonl");
      ASSERT_TRUE((*store)->commit(deleted, corpus.docs));
      if (batch == 2) {
        const std::string before = (*store)->view()->database.get_uuid();
        ASSERT_TRUE((*store)->tidy());
        (void)(*store)->reload();
        rewrites += (*store)->view()->database.get_uuid() != before;
      }
      ASSERT_TRUE((*store)->reload());
      const auto view = (*store)->view();
      ASSERT_TRUE(view->pair_filters) << "the file copies the database as committed";
      const SearchAids with_file{view->pair_filters, &phases};
      const Xapian::doccount all = view->database.get_doccount();
      for (int q = 0; q < 25; ++q) {
        const std::string text = random_phrase(rng, corpus);
        std::vector<std::string> tokens;
        for (const auto& t : tokenize(text)) tokens.push_back(t.text);
        if (tokens.size() < 2) continue;
        for (Field field : {Field::UserBody, Field::AssistantBody, Field::ToolTitle, Field::Title}) {
          const auto expected = ranked(view->database, phrase_query(field, tokens), all);
          matched += expected.size();
          expect_same(expected, ranked(view->database, phrase_query(field, tokens, with_file), all),
                      text + " in " + std::string(field_name(field)));
        }
        SearchRequest r;
        r.query = text;
        r.limit = 1 + rng() % 10;
        expect_same_hits(run_search(view->database, r, now), run_search(view->database, r, now, with_file), text);
      }
    }
  }
  EXPECT_GT(matched, 100u);
  EXPECT_GT(rewrites, 0u) << "the database was rewritten in some round";
  EXPECT_GT(phases.file_filters, 100u);
  EXPECT_GT(phases.filter_rejects, 10u);
  EXPECT_EQ(phases.column_filters, 0u) << "every filter the column holds is in the file";
}

// The file's reads against the column, asked in every order a check may
// ask in: ascending and close together (blocks of records read at once),
// with strides that leave gaps wider than a block, and backwards.
TEST(Phrase, PairsFileReadsInAnyOrderAsTheColumn) {
  std::mt19937 rng(9);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i));
  std::vector<ChatDocument> docs;
  for (int i = 0; i < 600; ++i) {
    ChatDocument d;
    d.session_id = "s" + std::to_string(i);
    d.transcript_path = "sessions/" + d.session_id + "/transcript.jsonl";
    d.document_kind = "user";
    for (int w = 0, n = 50 + static_cast<int>(rng() % 700); w < n; ++w) d.user_body += words[rng() % 300] + " ";
    docs.push_back(std::move(d));
  }
  testing_support::TempDir dir;
  auto store = SegmentStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->commit({}, docs));
  ASSERT_TRUE((*store)->reload());
  const auto view = (*store)->view();
  ASSERT_TRUE(view->pair_filters);
  ASSERT_EQ(view->pair_filters->size(), docs.size());
  auto hash = [](const std::string& w) { return fnv1a_64(kFnvOffsetBasis, w); };
  std::size_t passed = 0, ruled_out = 0;
  for (int stride : {1, 3, 40, 250, -1, -57}) {
    PairFilters::Reads reads;
    for (int k = 0; k < 600; ++k) {
      const int i = stride > 0 ? (k * stride) % 600 : 599 - (k * -stride) % 600;
      const auto docid = static_cast<Xapian::docid>(i + 1);
      // Pairs the text holds (from its own tokens), or any.
      std::vector<std::uint64_t> pairs;
      const auto tokens = tokenize(docs[static_cast<std::size_t>(i)].user_body);
      for (int p = 0, n = 1 + static_cast<int>(rng() % 4); p < n; ++p) {
        if (rng() % 2) {
          const std::size_t at = rng() % (tokens.size() - 1);
          pairs.push_back(pair_hash(hash(tokens[at].text), hash(tokens[at + 1].text)));
        } else {
          pairs.push_back(pair_hash(hash(words[rng() % 300]), hash(words[rng() % 300])));
        }
      }
      const bool column = pairs_hold(view->database.get_document(docid).get_value(kBodyPairsSlot), pairs);
      const auto file = view->pair_filters->may_hold(docid, pairs, reads);
      ASSERT_TRUE(file.has_value()) << docid;
      EXPECT_EQ(*file, column) << "document " << docid << ", stride " << stride;
      (column ? passed : ruled_out)++;
    }
  }
  EXPECT_GT(passed, 300u);
  EXPECT_GT(ruled_out, 300u);
}

// An index directory written with word positions (by an earlier version)
// opens, and its searches give what the same documents give when written
// now: the phrase tier and typed quoted phrases included.
TEST(Phrase, IndexWrittenWithPositionsSearchesTheSame) {
  const std::uint64_t now = 1800000000000ull;
  std::vector<ChatDocument> docs;
  const char* texts[] = {"book the night train to Lyon", "the train to Lyon leaves at nine", "Lyon train night",
                         "night train", "to Lyon by night train, then the boat"};
  for (int i = 0; i < 10; ++i) {
    ChatDocument d;
    d.session_id = "s" + std::to_string(i);
    d.transcript_path = "sessions/" + d.session_id + "/transcript.jsonl";
    d.updated_at = now - static_cast<std::uint64_t>(i) * 86400000ull;
    d.is_root = d.has_user_message = true;
    ChatDocument meta = d;
    meta.document_kind = "metadata";
    meta.title = meta.display_title = i < 5 ? "Trip" : texts[i % 5];
    docs.push_back(meta);
    d.document_kind = i % 2 ? "assistant" : "user";
    (i % 2 ? d.assistant_body : d.user_body) = texts[i % 5];
    docs.push_back(d);
  }
  testing_support::TempDir dir;
  const fs::path now_dir = fs::path(dir.path()) / "now", old_dir = fs::path(dir.path()) / "old";
  fs::create_directories(now_dir);
  fs::create_directories(old_dir);
  {
    auto store = SegmentStore::open(now_dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->commit({}, docs));
    ASSERT_TRUE(SegmentStore::open(old_dir));
    Xapian::WritableDatabase old((old_dir / "engine").string(), Xapian::DB_OPEN);
    for (const auto& d : docs) old.add_document(positional_document(d));
    old.commit();
  }
  auto current = SegmentStore::open(now_dir);
  auto earlier = SegmentStore::open(old_dir);
  ASSERT_TRUE(current && earlier);
  for (const char* query : {"night train", "train to lyon", "\"night train\"", "user_body:\"to lyon\" train",
                            "title:\"night train\"", "lyon train", "Lyon-train"}) {
    SearchRequest r;
    r.query = query;
    r.limit = 10;
    expect_same_hits(run_search((*current)->view()->database, r, now), run_search((*earlier)->view()->database, r, now),
                     query);
  }
  // The tiers of "night train": the titles holding both words (s5, s7, s8,
  // s9), then the bodies holding the phrase (s0, s3, s4), then one holding
  // both words apart (s2).
  SearchRequest r;
  r.query = "night train";
  r.limit = 10;
  auto hits = run_search((*earlier)->view()->database, r, now);
  ASSERT_TRUE(hits);
  std::map<std::string, int> tier;
  for (const auto& h : *hits) tier[h.session_id] = h.score >= 2000.0f ? 3 : h.score >= 1000.0f ? 2 : 1;
  EXPECT_EQ(tier, (std::map<std::string, int>{
                      {"s5", 3}, {"s7", 3}, {"s8", 3}, {"s9", 3}, {"s0", 2}, {"s3", 2}, {"s4", 2}, {"s2", 1}}));
}

}  // namespace
}  // namespace chat_indexer
