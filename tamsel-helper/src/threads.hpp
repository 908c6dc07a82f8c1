#pragma once
// Starting a helper thread: a thread that cannot be started stops the helper
// at once with "failed to spawn thread" and the system error, status 101.

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error/error.hpp"

namespace tamsel_helper {

template <typename F>
std::thread start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    std::string msg = "failed to spawn thread: " + common::os_error(e.code().value()).message() + "\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    _exit(101);
  }
}

}  // namespace tamsel_helper
