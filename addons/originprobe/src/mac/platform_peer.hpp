#pragma once
// The platform side of originprobe: process information and code signatures
// read through platform/process_info and platform/security, which stand in
// for Darwin's process calls and the code-signing service.

#include <string>

#include "addons/originprobe/src/peer.hpp"
#include "common/error/error.hpp"
#include "platform/security/code_signing.hpp"

namespace originprobe::mac {

// The signature facts of running code (without `same_team_as_app`).
PeerSignature read_code_signature(const platform::security::Code& code);

// The team of the running application's own valid signature; empty when it
// has none. Computed once, by whichever thread asks first.
const std::string& own_team_id();

// A process outside the host's own pid and user namespaces (or one whose
// namespaces cannot be read) is never of the app's team, whatever it runs.
PeerProcess describe_peer_process(pid_t pid, const AuditToken& token);

// A process an answer rests on. `pinned`: the kernel named that very process
// (a pidfd from SO_PEERPIDFD or SCM_PIDFD, or it is known to be gone);
// false where only its pid was named, which another process may have taken
// since (kernels before 6.5).
struct WrittenBy {
  AuditToken token;
  bool pinned = false;
};

// The process the host would be answering: the writer of the bytes waiting
// on the socket when the kernel names one other than the connector (a child
// left holding the connection, say), else the connector. From the first
// call on, the socket asks the kernel to name the writer of every message,
// with a pidfd on it where the kernel can. A writer that has exited is
// gone, even when another process has its pid now: a token that pins nothing.
WrittenBy message_sender(int socket_fd, const AuditToken& connector);

// Who an answer describes, and what makes it doubtful.
struct AnsweredPeer {
  AuditToken token;
  // "pid" or "user": the first namespace, the connector's and then the
  // writer's, that is not the host's; empty when both share the host's.
  std::string foreign_namespace;
  // As in `WrittenBy`.
  bool pinned = false;
};

// The answer's peer (`message_sender`) with the namespaces of every process
// it rests on: the connector, whose socket it is, and the writer, whom the
// kernel names. In a pid namespace of its own, which any user can make with
// a user namespace, a process may name any other of that namespace as the
// writer of its bytes, even one that never held the socket.
AnsweredPeer answered_peer(int socket_fd, const AuditToken& connector);

// The walk over the live process table for that peer; no process of an
// answer with a foreign namespace, or whose peer was named by its pid alone,
// counts as of the app's team.
SocketPeerResult collect_answer(const AnsweredPeer& peer);

// Makes a Unix-domain socket refuse the descriptors its peers pass from now
// on (Linux 6.16): true when it does, false where the kernel cannot. A
// listening socket passes the setting on to every connection made after
// this, at connect, so a peer's send of a descriptor fails even before the
// host accepts or reads. The connections already waiting to be accepted
// may hold descriptors: they are taken from the queue and closed, never on
// the caller's thread (`close_elsewhere`). Fails for a descriptor that is
// not a Unix-domain socket.
common::Result<bool> refuse_passed_descriptors(int socket_fd);

// The walk over the live process table.
class LiveProcessSource final : public ProcessSource {
 public:
  std::optional<ProcessRecord> record(pid_t pid) override;
  std::optional<AuditToken> task_token(pid_t pid) override;
  PeerProcess describe(pid_t pid, const AuditToken& token) override { return describe_peer_process(pid, token); }
  std::string path_of(pid_t pid) override;
  void pause(pid_t pid) override;
};

}  // namespace originprobe::mac
