// The examiner of the listener's tests. Its check does what the file named
// by its argument says when a request comes (no file, or no argument:
// "accept"):
//   accept   the program is accepted
//   refuse   refused, "refused by the test"
//   hang     never answers (its pid written to "<file>.hung" first)
//   exit     ends without an answer
//
//   xpc-test-examiner --examine [<file>]

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/xpc/examiner.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != xpc::kExamineArgument) return 2;
  std::string file = argc > 2 ? argv[2] : "";
  return xpc::serve_examinations([&file](const platform::process_info::AuditToken&, int,
                                         const platform::process_info::ExecutableIdentity&, std::string& why) {
    std::string mode = "accept";
    if (!file.empty()) {
      std::ifstream in(file);
      if (in) std::getline(in, mode);
    }
    if (mode == "refuse") {
      why = "refused by the test";
      return false;
    }
    if (mode == "hang") {
      { std::ofstream(file + ".hung") << ::getpid() << '\n'; }
      for (;;) ::pause();
    }
    if (mode == "exit") ::_exit(0);
    return true;
  });
}
