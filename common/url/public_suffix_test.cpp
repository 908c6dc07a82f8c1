#include "common/url/public_suffix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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
      // A label in its ASCII form may be a suffix's: the label before it is
      // kept too.
      {"a.b.xn--abc.jp", "b.xn--abc.jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::registrable_domain(c.host), c.domain) << c.host;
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
      "host.example.test\n");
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
