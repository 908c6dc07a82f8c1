#include "quillet-network-proxy/src/transport/client_watch.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on loopback: `client` is the far end, `served` the
// proxy's end that the watch looks at.
struct Pair {
  asio::io_context io{1};
  tcp::socket client{io};
  tcp::socket served{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(served);
  }
  // Runs what is ready, `turns` times; the handlers that ran.
  std::size_t spin(int turns) {
    std::size_t ran = 0;
    for (int i = 0; i < turns; ++i) ran += io.poll_one();
    return ran;
  }
};

// What the client sent and nobody read (a request body behind its head,
// early bytes of a tunnel) does not wake the watch: it wakes for the
// client's end alone. Each wake is a turn of a worker; one per byte that
// waits would keep a worker busy for as long as the client waits.
TEST(ClientWatch, UnreadBytesDoNotWakeItTheClientsEndDoes) {
  const struct {
    const char* what;
    bool half_close;  // else a reset
  } ends[] = {{"end of stream", true}, {"reset", false}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.what);
    Pair pair;
    asio::write(pair.client, asio::buffer(std::string(4096, 'b')));
    int gone = 0;
    ClientWatch watch;
    watch.start(pair.served, [&] { ++gone; });
    EXPECT_LE(pair.spin(1000), 2u);
    EXPECT_EQ(gone, 0);

    if (end.half_close) {
      pair.client.shutdown(tcp::socket::shutdown_send);
    } else {
      pair.client.set_option(asio::socket_base::linger(true, 0));
      pair.client.close();
    }
    pair.io.restart();
    while (gone == 0 && pair.io.run_one() > 0) {}
    EXPECT_EQ(gone, 1);
    // Nothing is left to run: the watch has ended.
    EXPECT_EQ(pair.spin(1000), 0u);
  }
}

// A client gone before the watch starts is seen at once, and a stopped
// watch never calls.
TEST(ClientWatch, AClientGoneBeforeIsSeenAStoppedWatchIsSilent) {
  {
    Pair pair;
    pair.client.shutdown(tcp::socket::shutdown_send);
    int gone = 0;
    ClientWatch watch;
    watch.start(pair.served, [&] { ++gone; });
    EXPECT_EQ(gone, 0);  // never from inside start
    pair.io.run();
    EXPECT_EQ(gone, 1);
  }
  {
    Pair pair;
    int gone = 0;
    ClientWatch watch;
    watch.start(pair.served, [&] { ++gone; });
    pair.spin(10);
    watch.stop();
    pair.client.close();
    pair.io.restart();
    pair.io.run();
    EXPECT_EQ(gone, 0);
  }
}

}  // namespace
}  // namespace quillet::network_proxy
