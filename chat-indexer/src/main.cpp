#include <csignal>
#include <cstdio>
#include <exception>

#include "request_loop.hpp"

int main() {
  // A broken pipe becomes a write error the loop can ignore.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    chat_indexer::serve_stdio();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamsel-chat-indexer: internal failure: %s\n", e.what());
    return 101;
  }
  return 0;
}
