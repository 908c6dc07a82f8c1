#include "common/url/public_suffix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/file/file.hpp"

#include "common/testing/fixtures.hpp"

namespace {

TEST(RegistrableDomain, IsTheSuffixOfTheSystemListAndOneLabelMore) {
  ASSERT_NE(url::system_public_suffixes(), nullptr);
  const struct {
    const char* host;
    const char* domain;
  } cases[] = {
      {"login.bank.example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"shop.example.com.au", "example.com.au"},
      // Private section: hosting suffixes of two labels, the first long.
      {"secure-login-verification-center-bank.pages.dev", "secure-login-verification-center-bank.pages.dev"},
      {"www.evil-verification-center-bank.pages.dev", "evil-verification-center-bank.pages.dev"},
      {"a.b.someone.github.io", "someone.github.io"},
      {"x.y.blogspot.com", "y.blogspot.com"},
      {"shop.abashiri.hokkaido.jp", "shop.abashiri.hokkaido.jp"},
      {"shop.name.hokkaido.jp", "name.hokkaido.jp"},
      // Wildcard and exception.
      {"a.b.c.kawasaki.jp", "b.c.kawasaki.jp"},
      {"a.city.kawasaki.jp", "city.kawasaki.jp"},
      {"www.ck", "www.ck"},
      {"a.shop.ck", "a.shop.ck"},
      {"y.x.ec2.compute.amazonaws.com", "x.ec2.compute.amazonaws.com"},
      // A host that is itself a suffix is kept whole.
      {"pages.dev", "pages.dev"},
      {"co.uk", "co.uk"},
      {"b.kawasaki.jp", "b.kawasaki.jp"},
      // No rule: the last label is the suffix.
      {"a.b.example.unknowntld", "example.unknowntld"},
      // Case, the root's dot, addresses and single labels.
      {"Login.Bank.Pages.DEV", "Bank.Pages.DEV"},
      {"login.bank.example.", "bank.example."},
      {"example.", "example."},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      // What is no name still counts by its dots: a compatibility dot
      // (full width) is none, bytes that are no UTF-8 are a label's.
      {"www.evil.bank\xEF\xBC\x8E"
       "com",
       "evil.bank\xEF\xBC\x8E"
       "com"},
      {"www.\xFF\xFE.example.com", "example.com"},
      {"www.\xFF\xFE.kawasaki.jp", "www.\xFF\xFE.kawasaki.jp"},
      // A label in its ASCII form is only a suffix's when the list says so.
      {"a.b.xn--abc.jp", "xn--abc.jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::registrable_domain(c.host), c.domain) << c.host;
  // Past the most labels a name holds, and a NUL inside a label.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "a.";
  EXPECT_EQ(url::registrable_domain(many + "example.co.uk"), "example.co.uk");
  EXPECT_EQ(url::registrable_domain(many + "x.kawasaki.jp"), "a.x.kawasaki.jp");
  using namespace std::string_literals;
  EXPECT_EQ(url::registrable_domain("www.ev\0il.example.com"s), "example.com");
  EXPECT_EQ(url::registrable_domain("www.ev\0il.kawasaki.jp"s), "www.ev\0il.kawasaki.jp"s);
}

// A name may come written in Unicode or in its ASCII form: the same rule
// covers both, in any case. Matching the ASCII form as written against
// the Unicode rules once cut a registrable domain short under these five
// Norwegian rules (evil.xn--b-5ga.telemark.no gave telemark.no), so that
// every site under one of them drew alike.
TEST(RegistrableDomain, RulesMatchHostsInEitherForm) {
  const std::string x62(62, 'x');
  const struct {
    std::string host, domain;
  } cases[] = {
      {"www.evil.bø.telemark.no", "evil.bø.telemark.no"},
      {"www.evil.xn--b-5ga.telemark.no", "evil.xn--b-5ga.telemark.no"},
      {"www.evil.bø.nordland.no", "evil.bø.nordland.no"},
      {"www.evil.xn--b-5ga.nordland.no", "evil.xn--b-5ga.nordland.no"},
      {"www.evil.herøy.nordland.no", "evil.herøy.nordland.no"},
      {"www.evil.xn--hery-ira.nordland.no", "evil.xn--hery-ira.nordland.no"},
      {"www.evil.våler.hedmark.no", "evil.våler.hedmark.no"},
      {"www.evil.xn--vler-qoa.hedmark.no", "evil.xn--vler-qoa.hedmark.no"},
      {"www.evil.sande.møre-og-romsdal.no", "evil.sande.møre-og-romsdal.no"},
      {"www.evil.sande.xn--mre-og-romsdal-qqb.no", "evil.sande.xn--mre-og-romsdal-qqb.no"},
      // The two forms mixed in one name; a fully qualified one.
      {"www.xn--e1afmkfd.рф", "xn--e1afmkfd.рф"},
      {"www.evil.xn--b-5ga.telemark.no.", "evil.xn--b-5ga.telemark.no."},
      {"evil.xn--b-5ga.telemark.no", "evil.xn--b-5ga.telemark.no"},
      {"xn--b-5ga.telemark.no", "xn--b-5ga.telemark.no"},
      // Either case, in either form; the answer keeps the host's own.
      {"WWW.EVIL.XN--B-5GA.TELEMARK.NO", "EVIL.XN--B-5GA.TELEMARK.NO"},
      {"www.Evil.BØ.Telemark.NO", "Evil.BØ.Telemark.NO"},
      {"www.Evil.HERØY.Nordland.No", "Evil.HERØY.Nordland.No"},
      // Internationalised names under Unicode suffixes, in both forms.
      {"www.пример.рф", "пример.рф"},
      {"www.xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"a.shop.公司.cn", "shop.公司.cn"},
      {"a.shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},
      {"a.b.aéroport.ci", "b.aéroport.ci"},
      {"a.b.xn--aroport-bya.ci", "b.xn--aroport-bya.ci"},
      {"www.пример.ישראל", "пример.ישראל"},
      {"www.xn--e1afmkfd.xn--4dbrk0ce", "xn--e1afmkfd.xn--4dbrk0ce"},
      // Long labels one character apart keep their one character.
      {"login.a" + x62 + ".xn--b-5ga.telemark.no", "a" + x62 + ".xn--b-5ga.telemark.no"},
      {"login.b" + x62 + ".xn--b-5ga.telemark.no", "b" + x62 + ".xn--b-5ga.telemark.no"},
      {"login." + x62 + "a.bø.telemark.no", x62 + "a.bø.telemark.no"},
      {"login." + x62 + "b.bø.telemark.no", x62 + "b.bø.telemark.no"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::registrable_domain(c.host), c.domain) << c.host;
}

// A name in the other form of an internationalised name: the ASCII form of
// a Unicode one and the Unicode form of an ASCII one, label by label ("*"
// kept); nothing when it has none.
std::optional<std::string> other_form(const std::string& name) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &error), uidna_close);
  if (U_FAILURE(error)) return std::nullopt;
  const bool to_ascii =
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!to_ascii && name.find("xn--") == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t dot = name.find('.', from);
    const std::string label = name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    if (label == "*") {
      out += label;
    } else {
      char converted[256];
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      error = U_ZERO_ERROR;
      const int32_t length =
          to_ascii ? uidna_labelToASCII_UTF8(idna.get(), label.data(), static_cast<int32_t>(label.size()), converted,
                                             sizeof converted, &info, &error)
                   : uidna_labelToUnicodeUTF8(idna.get(), label.data(), static_cast<int32_t>(label.size()), converted,
                                              sizeof converted, &info, &error);
      if (U_FAILURE(error) || info.errors != 0) return std::nullopt;
      out.append(converted, static_cast<std::size_t>(length));
    }
    if (dot == std::string::npos) break;
    out += '.';
    from = dot + 1;
  }
  return out;
}

std::size_t labels_of(const std::string& name) { return 1 + std::count(name.begin(), name.end(), '.'); }

// Every rule of the system's list, in both forms of its name and in upper
// case: a host under it keeps at least the labels the rule gives, and as
// many in each form.
TEST(RegistrableDomain, EveryRuleOfTheListCoversItsNamesInBothForms) {
  auto text = file::read_bounded("/usr/share/publicsuffix/public_suffix_list.dat", 4 * 1024 * 1024);
  ASSERT_TRUE(text);
  std::size_t internationalised = 0;
  for (std::size_t from = 0; from < text->size();) {
    const std::size_t end = std::min(text->find('\n', from), text->size());
    std::string rule = text->substr(from, end - from);
    from = end + 1;
    rule = rule.substr(0, rule.find_first_of(" \t\r"));
    if (rule.empty() || rule.starts_with("//")) continue;
    // The host under the rule and the labels its registrable domain holds
    // at least: the rule's and one more; an exception's own.
    const bool exception = rule[0] == '!';
    if (exception) rule.erase(0, 1);
    std::vector<std::string> forms{rule};
    if (auto other = other_form(rule)) {
      forms.push_back(*other);
      ++internationalised;
    } else {
      ASSERT_TRUE(std::all_of(rule.begin(), rule.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
          << rule << " has no ASCII form";
    }
    std::string upper = forms.back();
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    forms.push_back(upper);
    std::optional<std::size_t> kept;
    for (std::string form : forms) {
      std::replace(form.begin(), form.end(), '*', 'w');
      const std::string host = "www.evil." + form;
      const std::size_t least = labels_of(form) + (exception ? 0 : 1);
      const std::size_t labels = labels_of(url::registrable_domain(host));
      EXPECT_GE(labels, least) << host;
      if (kept) { EXPECT_EQ(labels, *kept) << host << " against " << forms[0]; }
      kept = labels;
    }
  }
  // The list's Unicode rules were all there to try.
  EXPECT_GT(internationalised, 100u);
}

TEST(RegistrableDomain, TakesRulesOfEachKindFromAListOfItsFormat) {
  const auto list = url::PublicSuffixList::parse(
      "// ===BEGIN ICANN DOMAINS===\n"
      "test\n"
      "Example.Test\t// a comment after the rule\n"
      "*.wild.test\r\n"
      "!keep.wild.test\n"
      "\n"
      "// ===BEGIN PRIVATE DOMAINS===\n"
      "host.example.test\n"
      "bø.test\n");
  const struct {
    const char* host;
    const char* domain;
  } cases[] = {
      {"a.b.test", "b.test"},
      {"a.b.example.test", "b.example.test"},
      {"a.b.c.wild.test", "b.c.wild.test"},
      {"a.keep.wild.test", "keep.wild.test"},
      {"a.b.host.example.test", "b.host.example.test"},
      {"a.b.other", "b.other"},
      {"a.b.bø.test", "b.bø.test"},
      {"a.b.xn--b-5ga.test", "b.xn--b-5ga.test"},
      {"a.b.BØ.test", "b.BØ.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::registrable_domain(c.host, &list), c.domain) << c.host;
}

// A list that cannot be read keeps more of a host than the registrable
// domain under most suffixes, never less than two labels' guess did.
TEST(RegistrableDomain, WithoutAListKeepsMoreThanTheShortGuess) {
  testing_support::TempDir dir;
  EXPECT_FALSE(url::PublicSuffixList::read(dir.path() + "/missing.dat"));
  const std::string fifo = dir.path() + "/fifo.dat";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(url::PublicSuffixList::read(fifo));  // at once, no writer awaited
  const struct {
    const char* host;
    const char* domain;
  } cases[] = {
      {"a.b.c.example.com", "c.example.com"},
      {"x.secure-login-verification-center-bank.pages.dev", "secure-login-verification-center-bank.pages.dev"},
      {"a.b.example.co.uk", "b.example.co.uk"},
      {"b.example.co.uk", "b.example.co.uk"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::registrable_domain(c.host, nullptr), c.domain) << c.host;
}

}  // namespace

// The ASCII form of a label, against names whose form the suffix list and
// registries write.
TEST(AsciiLabel, IsPunycodeAfterXnDashes) {
  const struct {
    std::u32string label;
    const char* ascii;
  } cases[] = {
      {U"b\u00F8", "xn--b-5ga"},
      {U"her\u00F8y", "xn--hery-ira"},
      {U"v\u00E5ler", "xn--vler-qoa"},
      {U"m\u00F8re-og-romsdal", "xn--mre-og-romsdal-qqb"},
      {U"\u043F\u0440\u0438\u043C\u0435\u0440", "xn--e1afmkfd"},
      {U"m\u00FCnchen", "xn--mnchen-3ya"},
      {U"ex\u0430mplebank", "xn--exmplebank-0qi"},
      {U"ex\u0430mple\u200Bbank", "xn--exmplebank-0qi0966f"},
      {U"\uAC00\u30AB", "xn--lcky728a"},
      {U"\u0455\u0441\u043E\u0440\u0435-24", "xn---24-qdd8bmf3n"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::ascii_label(c.label), c.ascii) << c.ascii;
}
