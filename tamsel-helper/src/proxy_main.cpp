// tamsel-helper-proxy: the egress proxy service, which `tamsel-helper proxy`
// becomes. It takes the helper's own command line, so it runs specs too.

#include <chrono>

#include "tamsel-helper/src/helper_main.hpp"
#include "tamsel-helper/src/proxy_subcommand.hpp"

int main(int argc, char** argv) {
  tamsel_helper::ProxyServiceOptions options;
#ifdef TAMSEL_HELPER_APPROVAL_TIMEOUT_MS
  // A test build: approval questions time out in moments, not minutes.
  options.approval_timeout = std::chrono::milliseconds(TAMSEL_HELPER_APPROVAL_TIMEOUT_MS);
#endif
  tamsel_helper::program_main(argc, argv, [&options](const tamsel_helper::ProxyOptions& p) {
    return tamsel_helper::run_proxy_subcommand(p.http_port, p.socks_port, options);
  });
}
