#include "quillet-sandboxing/src/seatbelt.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/testing/fixtures.hpp"
#include "platform/seatbelt/profile.hpp"
#include "quillet-protocol/src/policy_test_support.hpp"

namespace quillet::seatbelt {
namespace {

using namespace quillet::test;
using testing_support::ScopedEnv;
using testing_support::TempDir;
constexpr auto R = FileSystemAccess::Read;
constexpr auto W = FileSystemAccess::Write;
constexpr auto D = FileSystemAccess::Deny;

FileSystemPolicyEntry root_entry(FileSystemAccess a) { return special_entry(SpecialPolicyPath::filesystem_root(), a); }

std::vector<std::string> args_for(const FileSystemSandboxPolicy& policy, std::string cwd,
                                  std::vector<std::string> command = {"echo", "hi"},
                                  std::vector<std::string> sockets = {}, bool enabled = false,
                                  bool restricted_network = false) {
  SeatbeltCommandParams params{std::move(command), policy,       std::move(cwd), std::move(sockets), enabled,
                               restricted_network, std::nullopt, std::nullopt};
  auto args = create_seatbelt_command_args(params);
  EXPECT_TRUE(args.ok()) << (args.ok() ? "" : args.error().message());
  return args.ok() ? std::move(args).value() : std::vector<std::string>{};
}

std::string join_sections(const std::vector<std::string>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n" : "") + sections[i];
  return out;
}

// Everything after the profile: the definitions, "--" and the command.
std::vector<std::string> tail(const std::vector<std::string>& args) { return {args.begin() + 2, args.end()}; }

sbpl::Profile oracle(const std::vector<std::string>& args) {
  auto parsed = sbpl::parse_sandbox_exec_args(args);
  EXPECT_TRUE(parsed.ok());
  auto profile = sbpl::Profile::compile(parsed->profile, parsed->params);
  EXPECT_TRUE(profile.ok()) << (profile.ok() ? "" : profile.error().message());
  return std::move(profile).value();
}

TEST(SeatbeltArgs, UnrestrictedPolicy) {
  FileSystemSandboxPolicy open{FileSystemPolicyKind::Unrestricted, {}};
  auto args = args_for(open, "/w");
  std::string profile =
      join_sections({std::string(SEATBELT_BASE_POLICY), "; allow read-only file operations\n(allow file-read*)",
                     "(allow file-write* (regex #\"^/\"))", "", std::string(SEATBELT_PREFERENCES_POLICY), ""});
  EXPECT_EQ(args, (std::vector<std::string>{"-p", profile, "--", "echo", "hi"}));
  EXPECT_EQ(args_for(open, "/w", {}).back(), "--");
}

TEST(SeatbeltArgs, GoldenRestrictedProfile) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  tmp.mkdir("w/.git");
  std::string sock = w + "/run/a.sock";
  auto policy = restricted({root_entry(R), path_entry(w, W), path_entry(w + "/secret", D), glob_entry("*.pem", D)});
  auto args = args_for(policy, w, {"make"}, {"relative.sock", sock}, false, false);
  ASSERT_GE(args.size(), 2u);
  std::string ew = escape_regex(w);
  std::string expected = join_sections({
      std::string(SEATBELT_BASE_POLICY),
      "; allow read-only file operations\n"
      "(allow file-read*\n"
      "(require-all (subpath (param \"READABLE_ROOT_0\")) "
      "(require-not (literal (param \"READABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (subpath (param \"READABLE_ROOT_0_EXCLUDED_0\"))) ) "
      "(require-all (subpath (param \"READABLE_ROOT_1\")) "
      "(require-not (literal (param \"READABLE_ROOT_1_EXCLUDED_0\"))) "
      "(require-not (subpath (param \"READABLE_ROOT_1_EXCLUDED_0\"))) )\n"
      ")",
      "(allow file-write*\n"
      "(require-all (subpath (param \"WRITABLE_ROOT_0\")) "
      "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_1\"))) "
      "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_1\"))) "
      "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_2\"))) "
      "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_2\"))) "
      "(require-not (regex #\"^" +
          ew +
          "/\\.git(/.*)?$\")) "
          "(require-not (regex #\"^" +
          ew +
          "/\\.agents(/.*)?$\")) "
          "(require-not (regex #\"^" +
          ew +
          "/\\.quillet(/.*)?$\")) )\n"
          ")\n"
          "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))",
      "; allow unix domain sockets for local IPC\n"
      "(allow system-socket (socket-domain AF_UNIX))\n"
      "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
      "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n" +
          std::string(SEATBELT_NETWORK_POLICY),
      "(deny file-read* (regex #\"^" + ew +
          "/[^/]*\\.pem$\"))\n"
          "(deny file-write* (regex #\"^" +
          ew + "/[^/]*\\.pem$\"))\n" +
          [&] {
            std::string unlinks;
            for (auto dir = std::optional<std::string>(w); dir; dir = lexical_parent(*dir)) {
              unlinks += "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^" +
                         escape_regex(*dir) + "$\")))" + (*dir == "/" ? "" : "\n");
            }
            return unlinks;
          }(),
      "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"PROTECTED_ANCESTOR_0\"))))",
  });
  EXPECT_EQ(args[1], expected);
  EXPECT_EQ(tail(args), (std::vector<std::string>{
                            "-DREADABLE_ROOT_0=/",
                            "-DREADABLE_ROOT_0_EXCLUDED_0=" + w + "/secret",
                            "-DREADABLE_ROOT_1=" + w,
                            "-DREADABLE_ROOT_1_EXCLUDED_0=" + w + "/secret",
                            "-DWRITABLE_ROOT_0=" + w,
                            "-DWRITABLE_ROOT_0_EXCLUDED_0=" + w + "/.git",
                            "-DWRITABLE_ROOT_0_EXCLUDED_1=" + w + "/.quillet",
                            "-DWRITABLE_ROOT_0_EXCLUDED_2=" + w + "/secret",
                            "-DPROTECTED_ANCESTOR_0=" + w,
                            "-DUNIX_SOCKET_PATH_0=" + sock,
                            "--",
                            "make",
                        }));
}

TEST(SeatbeltArgs, ProtectedAncestorsAreNumberedInByteOrder) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  auto policy = restricted({root_entry(R), path_entry(w, W), path_entry(w + "/d/.git", R),
                            path_entry(w + "/a/b/.git", R), path_entry(w + "/a/c", R)});
  auto args = args_for(policy, "/elsewhere");
  std::vector<std::string> ancestors;
  for (const auto& a : args)
    if (a.rfind("-DPROTECTED_ANCESTOR_", 0) == 0) ancestors.push_back(a);
  EXPECT_EQ(ancestors,
            (std::vector<std::string>{"-DPROTECTED_ANCESTOR_0=" + w, "-DPROTECTED_ANCESTOR_1=" + w + "/a",
                                      "-DPROTECTED_ANCESTOR_2=" + w + "/a/b", "-DPROTECTED_ANCESTOR_3=" + w + "/d"}));
  std::string profile = args[1];
  std::string last_rules;
  for (int i = 0; i < 4; ++i) {
    last_rules +=
        "\n(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"PROTECTED_ANCESTOR_" +
        std::to_string(i) + "\"))))";
  }
  ASSERT_GE(profile.size(), last_rules.size());
  EXPECT_EQ(profile.substr(profile.size() - last_rules.size()), last_rules);
}

TEST(SeatbeltArgs, ProtectedNamesMissingFromTheRootAreAppended) {
  // /bin is an alias of /usr/bin here: /bin/.git is writable, /usr/bin/.git is not.
  auto policy = restricted({root_entry(R), path_entry("/bin", W), path_entry("/bin/.git", W)});
  auto args = args_for(policy, "/elsewhere");
  std::string profile = args[1];
  auto agents = profile.find("(require-not (regex #\"^/usr/bin/\\.agents(/.*)?$\"))");
  auto quillet = profile.find("(require-not (regex #\"^/usr/bin/\\.quillet(/.*)?$\"))");
  auto git = profile.find("(require-not (regex #\"^/usr/bin/\\.git(/.*)?$\"))");
  ASSERT_NE(agents, std::string::npos);
  ASSERT_NE(git, std::string::npos);
  EXPECT_LT(agents, quillet);
  EXPECT_LT(quillet, git);
}

TEST(SeatbeltArgs, ReadSectionExcludesDeniedPathsAndPlatformDefaults) {
  TempDir tmp;
  std::string d = tmp.mkdir("d");
  auto denied = args_for(restricted({root_entry(R), path_entry(d, D)}), "/w");
  EXPECT_EQ(tail(denied),
            (std::vector<std::string>{"-DREADABLE_ROOT_0=/", "-DREADABLE_ROOT_0_EXCLUDED_0=" + d, "--", "echo", "hi"}));
  EXPECT_EQ(denied[1].find(SEATBELT_PREFERENCES_POLICY), std::string::npos);
  EXPECT_EQ(denied[1].find(SEATBELT_PLATFORM_DEFAULTS), std::string::npos);

  auto minimal = args_for(restricted({special_entry(SpecialPolicyPath::platform_minimum(), R)}), "/w");
  std::string expected = join_sections({std::string(SEATBELT_BASE_POLICY), "", "", "",
                                        std::string(SEATBELT_PLATFORM_DEFAULTS), std::string(SEATBELT_TMP_POLICY), ""});
  EXPECT_EQ(minimal, (std::vector<std::string>{"-p", expected, "--", "echo", "hi"}));
}

TEST(SeatbeltArgs, DenyReadGroupsCoverTheResolvedPrefix) {
  // /lib links to /usr/lib here, as /var links to /private/var on macOS.
  struct Case {
    std::string pattern;
    std::vector<std::string> groups;
  } cases[] = {
      {"/lib/x86_64-linux-gnu/*.key", {"/lib/x86_64-linux-gnu/*.key", "/usr/lib/x86_64-linux-gnu/*.key"}},
      {"/lib/no-such-dir/*.key", {"/lib/no-such-dir/*.key"}},
      {"/*.pem", {"/*.pem"}},
      {"/lib/x86_64-linux-gnu", {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"}},
  };
  for (const auto& c : cases) {
    auto args = args_for(restricted({root_entry(R), glob_entry(c.pattern, D)}), "/w");
    std::string profile = args[1];
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = profile.find("(deny file-read* (regex #\"", at)) != std::string::npos) {
      at += 26;
      found.push_back(profile.substr(at, profile.find("\"))", at) - at));
    }
    std::vector<std::string> want;
    for (const auto& g : c.groups) want.push_back(*glob_to_seatbelt_regex(g, true));
    EXPECT_EQ(found, want) << c.pattern;
    // Each group ends with unlink protection of every ancestor up to "/".
    for (const auto& g : c.groups) {
      std::string group_end = "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/$\")))";
      EXPECT_NE(profile.find(group_end), std::string::npos);
      auto parent = lexical_parent(g);
      EXPECT_NE(profile.find("(regex #\"" + *glob_to_seatbelt_regex(*parent, false) + "\")))"), std::string::npos) << g;
    }
  }
}

TEST(SeatbeltArgs, NetworkSectionForms) {
  auto policy = restricted({root_entry(R)});
  std::string full = "(allow network-outbound)\n(allow network-inbound)\n" + std::string(SEATBELT_NETWORK_POLICY);
  std::string sockets_block =
      "; allow unix domain sockets for local IPC\n"
      "(allow system-socket (socket-domain AF_UNIX))\n"
      "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
      "(allow network-outbound (remote unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n";
  struct Case {
    bool enabled;
    bool restricted_network;
    std::vector<std::string> sockets;
    std::string section;
  } cases[] = {
      {true, false, {}, full},
      {true, true, {}, std::string(SEATBELT_NETWORK_POLICY)},
      {false, true, {}, std::string(SEATBELT_NETWORK_POLICY)},
      {false, false, {}, ""},
      {false, false, {"relative"}, ""},
      {false, false, {"/tmp/a.sock"}, sockets_block + std::string(SEATBELT_NETWORK_POLICY)},
  };
  for (const auto& c : cases) {
    auto args = args_for(policy, "/w", {"x"}, c.sockets, c.enabled, c.restricted_network);
    std::string expected =
        join_sections({std::string(SEATBELT_BASE_POLICY), "; allow read-only file operations\n(allow file-read*)", "",
                       c.section, std::string(SEATBELT_PREFERENCES_POLICY), ""});
    EXPECT_EQ(args[1], expected) << c.enabled << c.restricted_network << c.sockets.size();
  }
}

// The allow-list proxy's ports and the tool directory end the profile, in
// that order, after every generated section; the definitions stay as they were.
TEST(SeatbeltArgs, ProxyPortsAndToolDirectoryEndTheProfile) {
  auto policy = restricted({special_entry(SpecialPolicyPath::platform_minimum(), R)});
  SeatbeltCommandParams plain{{"x"}, policy, "/w", {"/tmp/a.sock"}, false, true, std::nullopt, std::nullopt};
  auto base = create_seatbelt_command_args(plain);
  ASSERT_TRUE(base.ok());
  const std::string tcp_lines =
      "\n; allow-list mode: all egress goes through the per-execution proxy\n"
      "; listening on loopback, and nowhere else\n"
      "(allow network-outbound (remote tcp \"localhost:3128\"))\n"
      "(allow network-outbound (remote tcp \"localhost:1080\"))\n";
  const std::string udp_lines =
      "         (allow network-outbound (remote udp \"localhost:5353\"))\n"
      "         (allow network-outbound (remote udp \"localhost:40000\"))\n";
  auto tool_lines = [](const std::string& d) {
    return "\n; the tool directory is readable and its binaries and libraries\n"
           "; may be mapped executable, so that tools found through PATH\n"
           "; run inside the sandbox\n"
           "(allow file-read* file-test-existence (subpath \"" +
           d + "\"))\n(allow file-map-executable (subpath \"" + d + "\"))\n";
  };
  const ProxyPorts ports{3128, 1080, {5353, 40000}};
  const std::string odd_dir = "/opt/my \"tools\"\\bin";
  struct Case {
    std::optional<ProxyPorts> ports;
    std::optional<std::string> tool_dir;
    std::string appended;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {ports, std::nullopt, tcp_lines + udp_lines},
      {ProxyPorts{3128, 1080, {}}, std::nullopt, tcp_lines},
      {std::nullopt, "/opt/tools", tool_lines("/opt/tools")},
      // Backslashes doubled first, then quotes escaped.
      {std::nullopt, odd_dir, tool_lines("/opt/my \\\"tools\\\"\\\\bin")},
      {ports, "/opt/tools", tcp_lines + udp_lines + tool_lines("/opt/tools")},
  };
  for (const auto& c : cases) {
    SeatbeltCommandParams params = plain;
    params.proxy_ports = c.ports;
    params.tool_dir = c.tool_dir;
    auto args = create_seatbelt_command_args(params);
    ASSERT_TRUE(args.ok());
    EXPECT_EQ((*args)[1], (*base)[1] + c.appended) << c.tool_dir.value_or("-");
    EXPECT_EQ(tail(*args), tail(*base));
  }

  // What the rules mean, the escaped directory included.
  using sbpl::Decision;
  SeatbeltCommandParams both = plain;
  both.proxy_ports = ports;
  both.tool_dir = odd_dir;
  auto profile = oracle(*create_seatbelt_command_args(both));
  struct Query {
    const char* op;
    std::string target;
    Decision want;
  } queries[] = {
      {"network-outbound", "tcp:localhost:3128", Decision::Allow},
      {"network-outbound", "tcp:localhost:1080", Decision::Allow},
      {"network-outbound", "udp:localhost:40000", Decision::Allow},
      {"network-outbound", "tcp:localhost:3129", Decision::Deny},
      {"network-outbound", "udp:localhost:3128", Decision::Deny},
      {"file-read-data", odd_dir + "/rg", Decision::Allow},
      {"file-map-executable", odd_dir + "/lib/libx.so", Decision::Allow},
      {"file-read-data", "/opt/my \"tools\"/rg", Decision::Deny},
      {"file-write-data", odd_dir + "/rg", Decision::Deny},
  };
  for (const auto& q : queries) EXPECT_EQ(profile.decide(q.op, q.target), q.want) << q.op << " " << q.target;
}

TEST(SeatbeltArgs, FamiliesKeepTheirOrderAndFailuresPassThrough) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  std::string r = tmp.mkdir("r");
  auto policy = restricted({path_entry(r, R), path_entry(w, W), path_entry(w + "/a/.git", R)});
  auto args = args_for(policy, "/elsewhere", {"x"}, {"/zz.sock", "/aa.sock"});
  std::vector<std::string> families;
  for (const auto& a : tail(args)) {
    if (a == "--") break;
    families.push_back(a.substr(2, a.find('=') - 2));
  }
  // Writable roots and the read-only entry inside one are readable roots too.
  EXPECT_EQ(families, (std::vector<std::string>{"READABLE_ROOT_0", "READABLE_ROOT_1", "READABLE_ROOT_2",
                                                "WRITABLE_ROOT_0", "WRITABLE_ROOT_0_EXCLUDED_0", "PROTECTED_ANCESTOR_0",
                                                "PROTECTED_ANCESTOR_1", "UNIX_SOCKET_PATH_0", "UNIX_SOCKET_PATH_1"}));
  EXPECT_EQ(tail(args)[7], "-DUNIX_SOCKET_PATH_0=/aa.sock");

  tmp.mkdir("real");
  std::string link = tmp.symlink("link", tmp / "real");
  auto bad = restricted({root_entry(R), path_entry(link + "/x", W)});
  SeatbeltCommandParams params{{"x"}, bad, "/elsewhere", {}, false, false, std::nullopt, std::nullopt};
  auto failed = create_seatbelt_command_args(params);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "writable root " + link + "/x contains symlink component " + link +
                                          "; symlinked writable roots are not supported");

  // Every other place the profile names is held the same way: spelled
  // through a link below the top level (or being one), it is refused,
  // naming the link.
  struct Refused {
    const char* kind;
    SeatbeltCommandParams params;
    std::string message;
  };
  auto plain = [&](FileSystemSandboxPolicy p) {
    return SeatbeltCommandParams{{"x"}, std::move(p), "/elsewhere", {}, false, false, std::nullopt, std::nullopt};
  };
  auto exact = [&](std::vector<FileSystemPolicyEntry> entries) {
    entries.insert(entries.begin(), special_entry(SpecialPolicyPath::platform_minimum(), R));
    return restricted(std::move(entries));
  };
  std::vector<Refused> cases;
  cases.push_back({"readable root", plain(exact({path_entry(link, R)})),
                   "readable root " + link + " contains symlink component " + link +
                       "; symlinked readable roots are not supported"});
  cases.push_back({"readable file", plain(exact({path_entry(link + "/settings.json", R)})),
                   "readable root " + link + "/settings.json contains symlink component " + link +
                       "; symlinked readable roots are not supported"});
  cases.push_back({"denied path", plain(restricted({root_entry(R), path_entry(link + "/key", D)})),
                   "denied path " + link + "/key contains symlink component " + link +
                       "; symlinked denied paths are not supported"});
  auto sockets = plain(restricted({root_entry(R)}));
  sockets.allowed_unix_sockets = {link + "/bus.sock"};
  cases.push_back({"unix socket path", sockets,
                   "unix socket path " + link + "/bus.sock contains symlink component " + link +
                       "; symlinked unix socket paths are not supported"});
  auto tools = plain(restricted({root_entry(R)}));
  tools.tool_dir = link + "/bin";
  cases.push_back({"tool directory", tools,
                   "tool directory " + link + "/bin contains symlink component " + link +
                       "; symlinked tool directories are not supported"});
  for (const auto& c : cases) {
    auto r = create_seatbelt_command_args(c.params);
    ASSERT_FALSE(r.ok()) << c.kind;
    EXPECT_EQ(r.error().message(), c.message) << c.kind;
  }
}

TEST(SeatbeltOracle, GeneratedProfilesDecideAsIntended) {
  TempDir tmp;
  std::string w = tmp.mkdir("w");
  tmp.mkdir("w/.git");
  tmp.write("w/.git/config", "x");
  tmp.write("w/key.pem", "x");
  std::string outside = tmp.mkdir("outside");
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  using sbpl::Decision;
  // Reads and writes below the writable root only, wherever the fixture lies.
  auto confined = restricted({path_entry(w, W), glob_entry(w + "/**/*.pem", D), path_entry(w + "/secret", D)});
  auto profile = oracle(args_for(confined, w));
  struct Case {
    const char* op;
    std::string path;
    Decision want;
  } cases[] = {
      {"file-write-data", w + "/x", Decision::Allow},
      {"file-write-create", w + "/src/new.c", Decision::Allow},
      {"file-read-data", w + "/x", Decision::Allow},
      {"file-write-data", w + "/.git/config", Decision::Deny},
      {"file-read-data", w + "/.git/config", Decision::Allow},
      {"file-write-data", w + "/.quillet/state", Decision::Deny},
      {"file-write-data", w + "/.gitignore", Decision::Allow},
      {"file-write-unlink", w, Decision::Deny},
      {"file-write-unlink", w + "/.git", Decision::Deny},
      {"file-read-data", w + "/key.pem", Decision::Deny},
      {"file-write-data", w + "/key.pem", Decision::Deny},
      {"file-read-data", w + "/deep/er/k.pem", Decision::Deny},
      {"file-write-data", w + "/secret/x", Decision::Deny},
      {"file-read-data", w + "/secret/x", Decision::Deny},
      {"file-read-data", outside + "/f", Decision::Deny},
      {"file-write-data", outside + "/f", Decision::Deny},
      {"network-outbound", "tcp:localhost:80", Decision::Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(profile.decide(c.op, c.path), c.want) << c.op << " " << c.path;

  // The platform's minimal read set, and the temporary directories that come with it.
  auto minimal = oracle(args_for(restricted({special_entry(SpecialPolicyPath::platform_minimum(), R)}), "/w"));
  EXPECT_EQ(minimal.decide("file-read-data", "/usr/lib/libc.so"), Decision::Allow);
  EXPECT_EQ(minimal.decide("file-write-data", "/tmp/scratch"), Decision::Allow);
  EXPECT_EQ(minimal.decide("file-write-data", "/opt/x"), Decision::Deny);
  EXPECT_EQ(minimal.decide("file-read-data", "/opt/x"), Decision::Deny);

  auto open_read = restricted({root_entry(R), path_entry(w, W), path_entry(w + "/secret", D)});
  auto profile2 = oracle(args_for(open_read, w, {"x"}, {}, true, false));
  EXPECT_EQ(profile2.decide("file-read-data", "/etc/hosts"), Decision::Allow);
  EXPECT_EQ(profile2.decide("file-read-data", w + "/secret/a"), Decision::Deny);
  EXPECT_EQ(profile2.decide("file-write-data", "/etc/hosts"), Decision::Deny);
  EXPECT_EQ(profile2.decide("network-outbound", "tcp:localhost:80"), Decision::Allow);

  // Directories above a read-only subpath cannot be moved away; files beside them can.
  tmp.mkdir("w/a/b/.git");
  tmp.write("w/a/f", "x");
  auto nested = restricted({root_entry(R), path_entry(w, W), path_entry(w + "/a/b/.git", R)});
  auto nested_args = args_for(nested, "/elsewhere", {"x"}, {w + "/run/s.sock"});
  // The command builder appends rules of its own at the end of the profile.
  nested_args[1] += "\n(allow network-outbound (remote tcp \"localhost:3128\"))\n";
  auto profile4 = oracle(nested_args);
  EXPECT_EQ(profile4.decide("file-write-unlink", w + "/a"), Decision::Deny);
  EXPECT_EQ(profile4.decide("file-write-unlink", w + "/a/b"), Decision::Deny);
  EXPECT_EQ(profile4.decide("file-write-unlink", w + "/a/f"), Decision::Allow);
  EXPECT_EQ(profile4.decide("file-write-data", w + "/a/b/.git/HEAD"), Decision::Deny);
  EXPECT_EQ(profile4.decide("network-bind", w + "/run/s.sock"), Decision::Allow);
  EXPECT_EQ(profile4.decide("network-bind", w + "/run/other.sock"), Decision::Deny);
  EXPECT_EQ(profile4.decide("network-outbound", "tcp:localhost:3128"), Decision::Allow);
  EXPECT_EQ(profile4.decide("network-outbound", "tcp:localhost:3129"), Decision::Deny);

  // Ancestors of a deny-read pattern cannot be unlinked either.
  tmp.mkdir("w/keys");
  auto globbed = restricted({root_entry(R), path_entry(w, W), glob_entry(w + "/keys/*.pem", D)});
  auto profile5 = oracle(args_for(globbed, "/elsewhere"));
  EXPECT_EQ(profile5.decide("file-write-unlink", w + "/keys"), Decision::Deny);
  EXPECT_EQ(profile5.decide("file-read-data", w + "/keys/a.pem"), Decision::Deny);
  EXPECT_EQ(profile5.decide("file-read-data", w + "/keys/a.txt"), Decision::Allow);
  EXPECT_EQ(profile5.decide("file-write-data", w + "/keys/a.txt"), Decision::Allow);

  FileSystemSandboxPolicy open{FileSystemPolicyKind::Unrestricted, {}};
  auto profile3 = oracle(args_for(open, w));
  EXPECT_EQ(profile3.decide("file-write-data", "/anything"), Decision::Allow);
  EXPECT_EQ(profile3.decide("mach-lookup", "com.apple.cfprefsd.daemon"), Decision::Allow);
  EXPECT_EQ(profile3.decide("network-outbound", "tcp:localhost:80"), Decision::Deny);
}

}  // namespace
}  // namespace quillet::seatbelt
