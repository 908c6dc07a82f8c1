#include "quillet-network-proxy/src/frontends/attribution.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::IoRunner;

struct FrameOutcome {
  std::optional<std::string> token;
  std::string error;
  std::errc kind{};
  std::string rest;  // what the next reader sees
};

// Sends `bytes` (then closes when `close_after`) and reads a frame on the
// accepted side.
FrameOutcome read_frame(IoRunner& io, std::string bytes, bool close_after,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(3000),
                        std::chrono::milliseconds gap = std::chrono::milliseconds(0), std::size_t rest_len = 0) {
  tcp::acceptor acceptor(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> served{false};
  std::thread client([&] {
    const int fd = testing::connect_loopback(port);
    for (char c : bytes) {
      ::send(fd, &c, 1, MSG_NOSIGNAL);
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    if (close_after) ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 400 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  });
  auto outcome = io.run(
      [](tcp::acceptor& acc, std::chrono::milliseconds limit, std::size_t rest_len) -> asio::awaitable<FrameOutcome> {
        tcp::socket socket = co_await acc.async_accept(asio::make_strand(acc.get_executor()), asio::use_awaitable);
        auto r = co_await read_attribution_frame(socket, ClientDeadlines{limit, limit});
        FrameOutcome o;
        if (r) {
          o.token = *r ? **r : std::string("<none>");
          // The client sends a byte at a time, so the rest may come in pieces.
          char buf[64];
          boost::system::error_code ec;
          while (!ec && o.rest.size() < rest_len) {
            const auto n =
                co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            o.rest.append(buf, n);
          }
        } else {
          o.error = r.error().message;
          o.kind = r.error().kind;
        }
        co_return o;
      }(acceptor, deadline, rest_len));
  served = true;
  client.join();
  return outcome;
}

std::string frame(std::string_view token, std::size_t announced) {
  std::string f("\0QLTPXY1", 8);
  f += static_cast<char>(announced >> 8);
  f += static_cast<char>(announced & 0xff);
  f += token;
  return f;
}

TEST(AttributionFrame, Table) {
  IoRunner io;
  const std::string t128(128, 'k');
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::optional<std::string> token;
    std::string error;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"SOCKS5 greeting untouched", std::string("\x05\x01\x00", 3), false, "<none>", "",
       std::string("\x05\x01\x00", 3)},
      {"HTTP request untouched", "GET / HTTP/1.1\r\n", false, "<none>", "", "GET / HTTP/1.1\r\n"},
      {"frame then request", frame("tok", 3) + "GET", false, "tok", "", "GET"},
      {"length 128 accepted", frame(t128, 128) + "X", false, t128, "", "X"},
      {"bad magic", std::string("\0QLTPXY2\0\1a", 11), true, std::nullopt, "invalid network proxy attribution frame",
       ""},
      {"length 0", frame("", 0), true, std::nullopt, "invalid network proxy attribution token length", ""},
      {"length 129", frame(std::string(129, 'k'), 129), true, std::nullopt,
       "invalid network proxy attribution token length", ""},
      {"token not UTF-8", frame("\xff\xfe", 2), true, std::nullopt, "network proxy attribution token is not UTF-8", ""},
      {"closed at once", "", true, std::nullopt, "empty proxy connection", ""},
      {"closed after 5 bytes", std::string("\0QLTP", 5), true, std::nullopt, "early eof", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = read_frame(io, c.bytes, c.close_after, std::chrono::milliseconds(3000), std::chrono::milliseconds(0),
                        c.rest.size());
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.error, c.error);
    if (c.token) { EXPECT_EQ(o.rest, c.rest); }
  }
}

TEST(AttributionFrame, SlowButCompleteFrameIsAcceptedAndStallIsCut) {
  IoRunner io;
  auto slow =
      read_frame(io, frame("tok", 3) + "G", false, std::chrono::milliseconds(3000), std::chrono::milliseconds(20));
  EXPECT_EQ(slow.token, "tok");
  auto stalled = read_frame(io, std::string("\0", 1), false, std::chrono::milliseconds(300));
  EXPECT_EQ(stalled.error, "network proxy attribution frame timed out");
  EXPECT_EQ(stalled.kind, std::errc::timed_out);
  // A client that connects and sends nothing at all is cut too.
  auto silent = read_frame(io, "", false, std::chrono::milliseconds(300));
  EXPECT_EQ(silent.error, "network proxy client sent nothing in time");
  EXPECT_EQ(silent.kind, std::errc::timed_out);
}

TEST(AttributionScope, EnvironmentCheck) {
  IoRunner io;
  testing::StateFixture fx;
  auto state = fx.make(testing::config_with({"example.com"}));
  auto scope = ExecutionScope::create(state, "env-a", "exec-1", "tok");
  auto view = state.for_execution_token("tok");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view->execution_id(), "exec-1");
  scope.reset();
  EXPECT_FALSE(state.for_execution_token("tok").has_value());
}

}  // namespace
}  // namespace quillet::network_proxy
