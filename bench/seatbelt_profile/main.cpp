// Time to build one Seatbelt argument list for policies with 1, 10, 100 and
// 1000 writable roots and as many deny-read globs, each root an existing
// directory with a ".git" inside. The per-root column shows how the cost
// grows: flat means linear, a tenfold rise per row means quadratic.
//
//   bench_seatbelt_profile [largest size]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillet-sandboxing/src/seatbelt.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

FileSystemPolicyEntry path_entry(const std::string& path, FileSystemAccess access) {
  return {PathUri::from_abs_path(AbsolutePathBuf::from_absolute(path).value()), access};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::string tmpl = (fs::temp_directory_path() / "bench-seatbelt-XXXXXX").string();
  const fs::path base = fs::canonical(mkdtemp(tmpl.data()));

  std::printf("%8s %12s %14s %12s %10s\n", "roots", "runs", "ms/profile", "us/root", "bytes");
  for (std::size_t n = 1; n <= largest; n *= 10) {
    FileSystemSandboxPolicy policy;
    policy.entries.push_back({SpecialPolicyPath::filesystem_root(), FileSystemAccess::Read});
    for (std::size_t i = 0; i < n; ++i) {
      fs::path root = base / std::to_string(n) / ("w" + std::to_string(i));
      fs::create_directories(root / ".git");
      policy.entries.push_back(path_entry(root.string(), FileSystemAccess::Write));
      policy.entries.push_back({GlobPattern{root.string() + "/**/*.pem"}, FileSystemAccess::Deny});
    }
    seatbelt::SeatbeltCommandParams params{{"true"}, policy, base.string(), {},
                                           false,    false,  std::nullopt,  std::nullopt};

    std::size_t runs = 0;
    std::size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    // At least one run, then more until a fifth of a second has passed.
    do {
      auto args = seatbelt::create_seatbelt_command_args(params);
      if (!args) {
        std::fprintf(stderr, "failed: %s\n", args.error().message().c_str());
        return 1;
      }
      bytes = args->at(1).size();
      ++runs;
      elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < 0.2 && runs < 1000);
    double ms = elapsed.count() * 1000.0 / static_cast<double>(runs);
    std::printf("%8zu %12zu %14.3f %12.2f %10zu\n", n, runs, ms, ms * 1000.0 / static_cast<double>(n), bytes);
    std::fflush(stdout);
  }
  fs::remove_all(base);
  return 0;
}
