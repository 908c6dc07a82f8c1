#pragma once
// The answer to "who is behind this socket": the peer process and its chain
// of ancestors, each with its executable path and code-signature facts, and
// the rules that turn a signature's raw facts into those the host sees. No
// Node-API and no platform calls here: the walk reads processes through a
// `ProcessSource`.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info/process_info.hpp"

namespace originprobe {

using platform::process_info::AuditToken;
using platform::process_info::ProcessRecord;

struct PeerSignature {
  bool valid = false;
  bool adhoc = false;
  std::string identifier;
  std::string team_id;
  std::string developer;
  bool same_team_as_app = false;
};

struct PeerProcess {
  pid_t pid = 0;
  std::string path;
  std::optional<PeerSignature> signature;
};

struct SocketPeerResult {
  std::uint32_t uid = 0;
  std::vector<PeerProcess> processes;
  // "pid" or "user" when the peer is in another such namespace than the host.
  std::string foreign_namespace;
};

inline constexpr std::size_t kMaxChain = 32;
// Platform strings are converted through a buffer of this size.
inline constexpr std::size_t kStringBufferSize = 1024;

// What the walk needs of the platform.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual std::optional<ProcessRecord> record(pid_t pid) = 0;
  virtual std::optional<AuditToken> task_token(pid_t pid) = 0;
  virtual PeerProcess describe(pid_t pid, const AuditToken& token) = 0;
  virtual std::string path_of(pid_t pid) = 0;
  // Between describing an ancestor and checking it again (a test hook).
  virtual void pause(pid_t pid) {}
};

// The peer, then its parent, and so on: at most 32 entries, never process 1,
// ending at the first sign of process-id reuse.
SocketPeerResult collect_peer_processes(const AuditToken& peer, ProcessSource& source);

// A platform string as the host gets it: invalid UTF-8 replaced, and empty
// when its UTF-8 form does not fit the conversion buffer.
std::string platform_string(std::string_view text);

// The developer's name in a leaf certificate's subject summary
// ("Developer ID Application: Jane Doe (ABCDE12345)" gives "Jane Doe").
std::string developer_name(std::string_view subject, std::string_view team_id);

// Whether the requirement check runs for these facts.
bool requirement_applies(const PeerSignature& signature);

// The requirement a signature of this team must meet.
std::string requirement_text(std::string_view team_id);

}  // namespace originprobe
