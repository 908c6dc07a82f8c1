#include "addons/originprobe/src/peer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {

using namespace originprobe;

// A process table in memory: pid -> (ppid, start time). Hooks let a case
// change what the second look at a process finds.
class FakeTable : public ProcessSource {
 public:
  std::map<pid_t, ProcessRecord> records;
  std::map<pid_t, pid_t> token_pid_override;
  std::set<pid_t> refused;
  std::function<void(pid_t)> on_pause;

  void add(pid_t pid, pid_t ppid, std::uint64_t start) { records[pid] = {pid, ppid, start}; }
  std::optional<ProcessRecord> record(pid_t pid) override {
    auto it = records.find(pid);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::optional<AuditToken> task_token(pid_t pid) override {
    if (refused.count(pid) || !records.count(pid)) return std::nullopt;
    auto it = token_pid_override.find(pid);
    return AuditToken{it == token_pid_override.end() ? pid : it->second, 501, records[pid].start_time, nullptr};
  }
  PeerProcess describe(pid_t pid, const AuditToken&) override {
    return {pid, "/bin/p" + std::to_string(pid), PeerSignature{}};
  }
  std::string path_of(pid_t pid) override { return "/by-pid/" + std::to_string(pid); }
  void pause(pid_t pid) override {
    if (on_pause) on_pause(pid);
  }
};

std::vector<pid_t> pids(const SocketPeerResult& result) {
  std::vector<pid_t> out;
  for (const auto& p : result.processes) out.push_back(p.pid);
  return out;
}

TEST(CollectPeerProcesses, Walks) {
  struct Case {
    const char* name;
    std::function<void(FakeTable&)> setup;
    std::vector<pid_t> expected;
  };
  // 400 (peer, started at 40) -> 300 -> 200 -> 100 -> 1
  auto base = [](FakeTable& t) {
    t.add(400, 300, 40);
    t.add(300, 200, 30);
    t.add(200, 100, 20);
    t.add(100, 1, 10);
  };
  const Case cases[] = {
      {"whole chain, never process 1", base, {400, 300, 200, 100}},
      {"equal start times go on",
       [&](FakeTable& t) {
         base(t);
         t.add(300, 200, 40);
       },
       {400, 300, 200, 100}},
      {"parent younger than child: reused id",
       [&](FakeTable& t) {
         base(t);
         t.add(200, 100, 35);
       },
       {400, 300}},
      {"parent record unreadable",
       [&](FakeTable& t) {
         base(t);
         t.records.erase(200);
       },
       {400, 300}},
      {"task token names another process",
       [&](FakeTable& t) {
         base(t);
         t.token_pid_override[200] = 999;
       },
       {400, 300}},
      {"parent replaced while described",
       [&](FakeTable& t) {
         base(t);
         t.on_pause = [&t](pid_t pid) {
           if (pid == 300) t.add(300, 7, 45);
         };
       },
       {400}},
      {"parent exited while described",
       [&](FakeTable& t) {
         base(t);
         t.on_pause = [&t](pid_t pid) {
           if (pid == 200) t.records.erase(200);
         };
       },
       {400, 300}},
      {"peer record is not the token's process",
       [&](FakeTable& t) {
         base(t);
         t.add(400, 300, 41);
       },
       {400}},
      {"peer without a record",
       [&](FakeTable& t) {
         base(t);
         t.records.erase(400);
       },
       {400}},
      {"peer whose parent is process 1", [](FakeTable& t) { t.add(400, 1, 40); }, {400}},
  };
  for (const auto& c : cases) {
    FakeTable table;
    c.setup(table);
    auto result = collect_peer_processes(AuditToken{400, 501, 40, nullptr}, table);
    EXPECT_EQ(pids(result), c.expected) << c.name;
    EXPECT_EQ(result.uid, 501u) << c.name;
  }
}

TEST(CollectPeerProcesses, RefusedTaskKeepsTheEntryWithoutSignature) {
  FakeTable table;
  table.add(400, 300, 40);
  table.add(300, 200, 30);
  table.add(200, 1, 20);
  table.refused.insert(300);
  auto result = collect_peer_processes(AuditToken{400, 501, 40, nullptr}, table);
  ASSERT_EQ(pids(result), (std::vector<pid_t>{400, 300, 200}));
  EXPECT_EQ(result.processes[1].path, "/by-pid/300");
  EXPECT_FALSE(result.processes[1].signature.has_value());
  EXPECT_TRUE(result.processes[2].signature.has_value());
}

TEST(CollectPeerProcesses, DeepChainsAreCutAt32) {
  FakeTable table;
  for (pid_t pid = 1000; pid > 1000 - 40; --pid) table.add(pid, pid - 1, static_cast<std::uint64_t>(pid));
  auto result = collect_peer_processes(AuditToken{1000, 0, 1000, nullptr}, table);
  ASSERT_EQ(result.processes.size(), kMaxChain);
  EXPECT_EQ(result.processes.back().pid, 1000 - 31);
}

TEST(SignatureRules, DeveloperName) {
  struct Case {
    const char* subject;
    const char* team;
    const char* developer;
  };
  const Case cases[] = {
      {"Developer ID Application: Jane Doe (ABCDE12345)", "ABCDE12345", "Jane Doe"},
      {"Apple Development: Jane Doe (ABCDE12345)", "OTHER", "Jane Doe (ABCDE12345)"},
      {"Developer ID Application:  Jane Doe\u3000 (ABCDE12345)", "ABCDE12345", "Jane Doe"},
      {"Developer ID Application: Jane: Doe", "", "Jane: Doe"},
      {"Developer ID Application: Jane Doe ()", "", "Jane Doe"},
      {"Developer ID Application:Jane Doe", "", ""},
      {"no colon here", "", ""},
      {"Kind: ", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(developer_name(c.subject, c.team), c.developer) << c.subject;
}

TEST(SignatureRules, WhenTheRequirementCheckRuns) {
  auto facts = [](bool adhoc, const char* identifier, const char* team) {
    PeerSignature s;
    s.adhoc = adhoc;
    s.identifier = identifier;
    s.team_id = team;
    return s;
  };
  EXPECT_TRUE(requirement_applies(facts(false, "com.x", "ABCDE12345")));
  EXPECT_TRUE(requirement_applies(facts(false, "com.x", "")));
  EXPECT_FALSE(requirement_applies(facts(true, "com.x", "ABCDE12345")));
  EXPECT_FALSE(requirement_applies(facts(false, "", "ABCDE12345")));
  EXPECT_FALSE(requirement_applies(facts(false, "com.x", "ABC-12345")));
  EXPECT_FALSE(requirement_applies(facts(false, "com.x", "ABC\") or (anchor apple")));
  EXPECT_EQ(requirement_text(""), "anchor apple");
  EXPECT_EQ(requirement_text("T1"),
            "anchor apple generic and ((certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"T1\") or "
            "certificate leaf[field.1.2.840.113635.100.6.1.9] exists)");
}

TEST(SignatureRules, PlatformStrings) {
  EXPECT_EQ(platform_string("a\xff"
                            "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(platform_string(std::string(1023, 'x')), std::string(1023, 'x'));
  EXPECT_EQ(platform_string(std::string(1024, 'x')), "");
}

}  // namespace
