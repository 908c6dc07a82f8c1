// tamsel-extension-host: the system's side of a credential provider request.
// It opens the extension bundle, checks that it is a credential provider
// extension, starts its executable with a credential-list request and prints
// how the request ended (the extension's one answer line).
//
//   tamsel-extension-host APPEX [SERVICE-IDENTIFIER]...
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "common/process/process.hpp"
#include "platform/authservices/extension.hpp"
#include "platform/workspace/bundle.hpp"

namespace {

constexpr const char* kCredentialProviderPoint = "com.apple.authentication-services-credential-provider-ui";
// An extension answers a credential-list request with one line, at once:
// one that keeps its output open or writes on without end is ended rather
// than waited for or kept in memory.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

int fail(const std::string& message) {
  logging::print_line("tamsel-extension-host: " + message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: tamsel-extension-host APPEX [SERVICE-IDENTIFIER]...");
  auto bundle = workspace::Bundle::at(argv[1]);
  if (!bundle) return fail("no extension bundle at " + std::string(argv[1]));
  auto extension = bundle->info().dictionaryForKey("NSExtension");
  if (!extension || extension->stringForKey("NSExtensionPointIdentifier") != kCredentialProviderPoint) {
    return fail("not a credential provider extension");
  }
  auto principal = extension->stringForKey("NSExtensionPrincipalClass");
  auto executable = bundle->info().stringForKey("CFBundleExecutable");
  // The executable's name comes from the bundle: it must stay inside it.
  if (!principal || !executable || executable->empty() || executable->find('/') != std::string::npos ||
      *executable == "." || *executable == "..") {
    return fail("the extension names no principal class or executable");
  }

  std::string request = *principal + '\n' + authservices::kPrepareCredentialListSelector + '\n';
  for (int i = 2; i < argc; ++i) {
    std::string identifier = argv[i];
    if (identifier.find('\n') != std::string::npos) return fail("a service identifier holds a line break");
    request += identifier + '\n';
  }

  // An extension that ends before it reads its request must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  // Whatever the extension starts ends with the call: a descendant whose
  // parent ends comes to the host, not to init, even one that left the
  // extension's process group and session.
  if (auto reaper = process::become_subreaper(); !reaper)
    return fail(common::chain_text(std::move(reaper).error().context("cannot collect the extension's descendants")));
  auto to_child = process::make_pipe();
  auto from_child = process::make_pipe();
  if (!to_child || !from_child) return fail("no pipes");
  std::string path = bundle->pathFor("Contents/MacOS/" + *executable);
  auto child = process::spawn(
      process::Command{.argv = {path},
                       .descriptors = {process::Descriptor::copy_of(STDIN_FILENO, to_child->read.get()),
                                       process::Descriptor::copy_of(STDOUT_FILENO, from_child->write.get()),
                                       process::Descriptor::copy_of(STDERR_FILENO, STDERR_FILENO)},
                       .new_session = true});
  if (!child) return fail(common::chain_text(std::move(child).error().context("cannot start the extension")));
  to_child->read.reset();
  from_child->write.reset();
  // The one deadline bounds reading the answer and waiting for the end;
  // the extension's own end ends the reading, whatever it left holding its
  // output.
  auto run = process::finish(*child, std::move(to_child->write), request, std::move(from_child->read), {},
                             {process::Clock::now() + kAnswerDeadline, kMaxAnswerBytes});
  process::end_descendants();
  if (!run) return fail(common::chain_text(std::move(run).error().context("running the extension")));
  if (run->overrun == EFBIG) return fail("the extension wrote more than 1 MiB");
  if (!run->output_complete) return fail("the extension did not answer within 30 seconds");
  if (!run->output.input_taken) return fail("the extension did not take its request");
  // One that ended its output and stayed was ended at the deadline: what it
  // answered stands. One that ended by itself says by its status whether it
  // answered.
  if (run->overrun == 0 && !run->exit.success())
    return fail("the extension ended without answering: " + run->output.out);
  std::cout << run->output.out;
  return 0;
}
