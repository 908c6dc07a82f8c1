#include "common/net/accept.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/fixtures.hpp"

namespace {

using std::chrono::milliseconds;

struct Listening {
  testing_support::TempDir dir;
  std::string path = dir / "listen.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Listening() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listening() { ::close(fd); }
  int connect() const {
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
  }
};

// The process's descriptor limit at its lowest free descriptor, so that the
// next one cannot be had, until release() or the end of the scope.
struct NoSpareDescriptor {
  rlimit saved{};
  NoSpareDescriptor() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~NoSpareDescriptor() { release(); }
  void release() const { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(Acceptor, OutOfDescriptorsItWaitsLongerEachTimeReportsOnceAndServesWhenTheyReturn) {
  Listening listening;
  int client = listening.connect();
  NoSpareDescriptor limit;

  std::vector<int> shortages;
  int recoveries = 0;
  std::vector<milliseconds> pauses;
  net::Acceptor acceptor(listening.fd, {
                                           [&](int error) { shortages.push_back(error); },
                                           [&] { ++recoveries; },
                                           [&](milliseconds pause) {
                                             pauses.push_back(pause);
                                             // Descriptors return after the eighth pause.
                                             if (pauses.size() == 8) limit.release();
                                             return true;
                                           },
                                       });
  auto accepted = acceptor.next();
  limit.release();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(shortages, std::vector<int>{EMFILE});
  EXPECT_EQ(recoveries, 1);
  EXPECT_EQ(pauses,
            (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                                       milliseconds(160), milliseconds(320), milliseconds(640), milliseconds(1000)}));
  ::close(*accepted);
  ::close(client);
}

TEST(Acceptor, StopsWhenTheWaitSaysSoOrTheListenerIsShutDown) {
  Listening listening;
  int client = listening.connect();
  {
    NoSpareDescriptor limit;
    net::Acceptor stopping(listening.fd, {nullptr, nullptr, [](milliseconds) { return false; }});
    EXPECT_FALSE(stopping.next().has_value());
  }
  ::close(client);

  Listening idle;
  ::shutdown(idle.fd, SHUT_RDWR);
  net::Acceptor shut(idle.fd, {});
  EXPECT_FALSE(shut.next().has_value());
}

}  // namespace
