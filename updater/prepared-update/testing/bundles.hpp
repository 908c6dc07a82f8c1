#pragma once
// Fixture bundles for the tests and the benchmark: a test-team identity,
// signing, Info.plist text, an application bundle whose executable records
// where it runs from, and the processes it recorded.

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/fixtures.hpp"

namespace prepared_update_testing {

struct Tools {
  std::string codesign;         // tamsel-codesign
  std::string anchor_identity;  // the test anchor's identity file
  std::string recording_app;    // the fixture application's executable
};

std::string slurp(const std::string& path);
// The test team's identity, issued once per process into `dir`.
const std::string& team_identity(const Tools& tools);
void sign(const Tools& tools, const std::string& path, const std::string& identifier);
std::string plist(const std::vector<std::pair<std::string, std::string>>& strings);
// A signed "com.velmora" bundle at `relative` in `dir`, executable "Tamsel".
void make_bundle(const Tools& tools, const testing_support::TempDir& dir, const std::string& relative,
                 const std::string& version, const std::string& electron = "41.2.0");
// An unsigned application "NAME.app" in `folder` of `dir` with that
// Info.plist and the fixture application as its executable "NAME"; its path.
std::string place_application(const Tools& tools, const testing_support::TempDir& dir, const std::string& folder,
                              const std::string& name, const std::string& info);
// Pid and executable path of every process the fixture application recorded.
std::map<pid_t, std::string> recorded(const std::string& records);

}  // namespace prepared_update_testing
