#include "tamsel-helper/src/helper_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/log/log.hpp"
#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "tamsel-helper/src/exec_posix.hpp"
#include "tamsel-helper/src/spec.hpp"
#include "tamsel-helper/src/spec_reader.hpp"

namespace tamsel_helper {
namespace {

common::Status run_spec_mode() {
  // Lives as long as the process: forwarder threads may still read it when
  // a run fails and its error travels back up to main.
  static SpecReader input(STDIN_FILENO);
  auto line = input.read_line();
  if (!line) return std::move(line).error().context("reading spec from stdin");
  auto spec = parse_spec(unicode_space::trim(*line));
  if (!spec) return common::Error(spec.error().to_string()).context("parsing spec JSON");

  common::Result<int> code = 0;
  switch (spec->mode) {
    case Mode::Oneshot: code = run_oneshot(std::get<OneshotSpec>(spec->run), input); break;
    case Mode::Stream: code = run_stream(std::get<StreamSpec>(spec->run), input); break;
    case Mode::RunAgent:
    case Mode::RawStream: code = run_agent(std::get<RunAgentSpec>(spec->run), input); break;
  }
  if (!code) return std::move(code).error();
  exit_process(*code);
}

}  // namespace

void exit_process(int code) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code & 0xFF);
}

common::Status helper_main(const std::vector<std::string>& args, const ProxyService& proxy) {
  auto inv = parse_command_line(args);
  if (!inv) return std::move(inv).error();
  if (inv->kind == Invocation::Kind::Proxy) return proxy(inv->proxy);
  return run_spec_mode();
}

void program_main(int argc, char** argv, const ProxyService& proxy) {
  // Writes to a closed pipe must fail as errors, not end the helper.
  signal(SIGPIPE, SIG_IGN);
  // Children inherit this new group. Failure leaves us in the inherited one.
  (void)setpgid(0, 0);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!utf8::valid(arg)) {
      logging::print_lines(common::report(common::Error("command-line argument is not valid UTF-8")));
      exit_process(1);
    }
    args.push_back(std::move(arg));
  }
  auto status = helper_main(args, proxy);
  if (!status) {
    logging::print_lines(common::report(status.error()));
    exit_process(1);
  }
  exit_process(0);
}

}  // namespace tamsel_helper
