#pragma once
// Helpers for the indexer's black-box tests: a scratch directory, transcript
// fixtures, and running the built program over stdin/stdout.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace chat_indexer::test {

// The shared temporary directory, seen as a std::filesystem::path.
class ScratchDir {
 public:
  ScratchDir() : path_(dir_.path()) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  testing_support::TempDir dir_;
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

inline std::string request(std::uint64_t id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json r{{"id", id}, {"protocolVersion", 1}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r.dump() + "\n";
}

inline std::string initialize_line(const std::filesystem::path& index_dir, const std::filesystem::path& root,
                                   const std::string& mode = "paused", std::uint64_t id = 1) {
  return request(id, "initialize",
                 {{"indexDir", index_dir.string()}, {"transcriptRoot", root.string()}, {"resourceMode", mode}});
}

inline std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline testing_support::RunResult run_indexer(const std::string& input) {
  testing_support::RunOptions options;
  options.stdin_data = input;
  return testing_support::run({CHAT_INDEXER_BIN}, options);
}

}  // namespace chat_indexer::test
