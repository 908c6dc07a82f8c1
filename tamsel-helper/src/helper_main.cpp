#include "tamsel-helper/src/helper_main.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/text/unicode_space.hpp"
#include "tamsel-helper/src/cli.hpp"
#include "tamsel-helper/src/exec_posix.hpp"
#include "tamsel-helper/src/proxy_subcommand.hpp"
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
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code & 0xFF);
}

common::Status helper_main(const std::vector<std::string>& args, const ProxyServiceOptions& proxy_options) {
  auto inv = parse_command_line(args);
  if (!inv) return std::move(inv).error();
  if (inv->kind == Invocation::Kind::Proxy)
    return run_proxy_subcommand(inv->proxy.http_port, inv->proxy.socks_port, proxy_options);
  return run_spec_mode();
}

}  // namespace tamsel_helper
