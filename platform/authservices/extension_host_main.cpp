// tamsel-extension-host: the system's side of a credential provider request.
// It opens the extension bundle, checks that it is a credential provider
// extension, starts its executable with a credential-list request and prints
// how the request ended (the extension's one answer line).
//
//   tamsel-extension-host APPEX [SERVICE-IDENTIFIER]...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/authservices/extension.hpp"
#include "platform/workspace/bundle.hpp"

namespace {

constexpr const char* kCredentialProviderPoint = "com.apple.authentication-services-credential-provider-ui";

int fail(const std::string& message) {
  std::cerr << "tamsel-extension-host: " << message << '\n';
  return 2;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: tamsel-extension-host APPEX [SERVICE-IDENTIFIER]...");
  auto bundle = workspace::Bundle::at(argv[1]);
  if (!bundle) return fail("no extension bundle at " + std::string(argv[1]));
  auto extension = bundle->info().dictionary_for_key("NSExtension");
  if (!extension || extension->string_for_key("NSExtensionPointIdentifier") != kCredentialProviderPoint) {
    return fail("not a credential provider extension");
  }
  auto principal = extension->string_for_key("NSExtensionPrincipalClass");
  auto executable = bundle->info().string_for_key("CFBundleExecutable");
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
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return fail("no pipes");
  std::string path = bundle->path_for("Contents/MacOS/" + *executable);
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start the extension");
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    char* child_argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), child_argv);
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  bool sent = write_all(to_child[1], request);
  ::close(to_child[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(from_child[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!sent) return fail("the extension did not take its request");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("the extension ended without answering: " + answer);
  }
  std::cout << answer;
  return 0;
}
