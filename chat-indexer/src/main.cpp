#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <string>

#include "chat-indexer/src/request_loop.hpp"
#include "common/log/log.hpp"

int main() {
  // A broken pipe becomes a write error the loop can ignore.
  std::signal(SIGPIPE, SIG_IGN);
  // Every index segment keeps a handful of files open for the reader, and an
  // index that has not been compacted yet may have hundreds of segments: the
  // descriptor limit is raised as far as the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    chat_indexer::serve_stdio();
  } catch (const std::exception& e) {
    logging::print_line(std::string("tamsel-chat-indexer: internal failure: ") + e.what());
    return 101;
  }
  return 0;
}
