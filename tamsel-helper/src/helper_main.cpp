#include "helper_main.hpp"

#include <unistd.h>

#include <cstdio>

#include "cli.hpp"
#include "exec_posix.hpp"
#include "proxy_subcommand.hpp"
#include "spec.hpp"
#include "spec_reader.hpp"

namespace tamsel_helper {
namespace {

// Whitespace as the trimming of the spec line counts it: ASCII whitespace
// and the other Unicode White_Space characters.
std::size_t whitespace_length(std::string_view s, bool from_end) {
  static const std::string_view multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = from_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : multi) {
    if (from_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = whitespace_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = whitespace_length(s, true)) s.remove_suffix(n);
  return s;
}

common::Status run_spec_mode() {
  // Lives as long as the process: forwarder threads may still read it when
  // a run fails and its error travels back up to main.
  static SpecReader input(STDIN_FILENO);
  auto line = input.read_line();
  if (!line) return std::move(line).error().context("reading spec from stdin");
  auto spec = parse_spec(trim(*line));
  if (!spec) return common::Error(spec.error().to_string()).context("parsing spec JSON");

  common::Result<int> code = 0;
  switch (spec->mode) {
    case Mode::Oneshot:
      code = run_oneshot(std::get<OneshotSpec>(spec->run), input);
      break;
    case Mode::Stream:
      code = run_stream(std::get<StreamSpec>(spec->run), input);
      break;
    case Mode::RunAgent:
    case Mode::RawStream:
      code = run_agent(std::get<RunAgentSpec>(spec->run), input);
      break;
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

common::Status helper_main(const std::vector<std::string>& args) {
  auto inv = parse_command_line(args);
  if (!inv) return std::move(inv).error();
  if (inv->kind == Invocation::Kind::Proxy)
    return run_proxy_subcommand(inv->proxy.http_port, inv->proxy.socks_port);
  return run_spec_mode();
}

}  // namespace tamsel_helper
