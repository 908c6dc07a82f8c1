#include "addons/originprobe/src/peer.hpp"

#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"

namespace originprobe {

SocketPeerResult collect_peer_processes(const AuditToken& peer, ProcessSource& source) {
  SocketPeerResult result;
  result.uid = peer.euid;
  result.processes.push_back(source.describe(peer.pid, peer));

  // The walk starts only from the very process the token names.
  auto child = source.record(peer.pid);
  if (!child || child->start_time != peer.start_time) return result;
  std::uint64_t child_start = child->start_time;
  pid_t ppid = child->ppid;

  while (ppid > 1) {
    auto parent = source.record(ppid);
    if (!parent) break;
    // A parent younger than its child is a newer process that got the id.
    if (parent->start_time > child_start) break;
    std::uint64_t parent_start = parent->start_time;
    pid_t grandparent = parent->ppid;

    PeerProcess entry;
    if (auto token = source.task_token(ppid)) {
      if (token->pid != ppid) break;
      entry = source.describe(ppid, *token);
    } else {
      entry = PeerProcess{ppid, source.path_of(ppid), std::nullopt};
    }
    source.pause(ppid);
    auto again = source.record(ppid);
    if (!again || again->start_time != parent_start) break;

    result.processes.push_back(std::move(entry));
    if (result.processes.size() >= kMaxChain) break;
    ppid = grandparent;
    child_start = parent_start;
  }
  return result;
}

std::string platform_string(std::string_view text) {
  std::string decoded = utf8::decode_lossy(text);
  return decoded.size() < kStringBufferSize ? decoded : std::string();
}

std::string developer_name(std::string_view subject, std::string_view team_id) {
  auto colon = subject.find(": ");
  if (colon == std::string_view::npos) return "";
  std::string_view name = subject.substr(colon + 2);
  std::string suffix = " (" + std::string(team_id) + ")";
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  return std::string(unicode_space::trim(name));
}

bool requirement_applies(const PeerSignature& signature) {
  if (signature.adhoc || signature.identifier.empty()) return false;
  for (char c : signature.team_id) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string requirement_text(std::string_view team_id) {
  if (team_id.empty()) return "anchor apple";
  return "anchor apple generic and ((certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         std::string(team_id) + "\") or certificate leaf[field.1.2.840.113635.100.6.1.9] exists)";
}

}  // namespace originprobe
