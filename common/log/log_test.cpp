#include "common/log/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, CaptureSeesEventsAndRestoresThePreviousSink) {
  auto outer = std::make_shared<logging::CaptureSink>();
  auto previous = logging::set_sink(outer);
  {
    logging::ScopedCapture capture;
    logging::logf(logging::Level::Debug, "mod::a", "x={}", 1);
    logging::emit({logging::Level::Info, "t", "", {{"k", std::string("v")}, {"n", std::monostate{}}}});
    auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "x=1");
    EXPECT_EQ(events[0].target, "mod::a");
    EXPECT_EQ(logging::render_line(events[1]), "INFO t: k=v n=");
  }
  logging::log(logging::Level::Warn, "t", "after");
  EXPECT_EQ(outer->messages(), std::vector<std::string>{"after"});
  logging::set_sink(previous);
}

TEST(Log, EscapeNeutralisesEverythingThatCouldForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com", "example.com"},
      {"a\nb", "a\\nb"},
      {"a\r\tb", "a\\r\\tb"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\\xff"},
      {"\xe2\x80\xa8", "\\u{2028}"},
      {"\xc2\x85", "\\u{85}"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escape(c.in), c.out) << c.in;
}

TEST(Log, PlainLinesNeverCarryRawControlCharacters) {
  logging::Event e{logging::Level::Warn, "t", "a\nb", {{"f", std::string("c\rd")}}};
  EXPECT_EQ(logging::render_line(e), "WARN t: a\\u{a}b f=c\\u{d}d");
}

TEST(Log, RedactUrlDropsCredentialsQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@example.com/path?token=x#frag", "https://example.com/path"},
      {"http://example.com:8080/a", "http://example.com:8080/a"},
      {"http://u@h", "http://h"},
      {"/relative?q=1", "/relative"},
      {"socks5h://a:b@[::1]:1080", "socks5h://[::1]:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::redact_url(c.in), c.out) << c.in;
}

}  // namespace
