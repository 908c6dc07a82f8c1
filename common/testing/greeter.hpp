#pragma once
// A TCP listener on 127.0.0.1 (a port the system picks) that writes one "k"
// to every connection and closes it: something for sandboxed code to reach.

#include <cstdint>
#include <thread>

namespace testing_support {

class Greeter {
 public:
  Greeter();
  ~Greeter();
  Greeter(const Greeter&) = delete;
  Greeter& operator=(const Greeter&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
