// tamsel-helper: spec mode runs here; `proxy` becomes the service's own
// program, tamsel-helper-proxy, whose path is fixed when the helper is built
// (as sandbox-exec's is). Same pid, same arguments.

#include <unistd.h>

#include <cerrno>

#include "tamsel-helper/src/helper_main.hpp"

int main(int argc, char** argv) {
  tamsel_helper::program_main(argc, argv, [argv](const tamsel_helper::ProxyOptions&) -> common::Status {
    execv(TAMSEL_HELPER_PROXY_BIN, argv);
    return common::os_error(errno).context("starting the proxy service " TAMSEL_HELPER_PROXY_BIN);
  });
}
