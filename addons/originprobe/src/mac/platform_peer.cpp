#include "addons/originprobe/src/mac/platform_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace originprobe::mac {

namespace pi = platform::process_info;
namespace sec = platform::security;

namespace {

// The facts of the program's signature, and whether its code, as `valid`
// judges it, satisfies the requirement of its team.
template <typename Valid>
PeerSignature signature_of(const sec::StaticCode& program, Valid valid) {
  PeerSignature signature;
  const sec::CodeSigning& service = sec::CodeSigning::shared();
  auto info = service.signing_information(program);
  if (!info) return signature;
  signature.adhoc = info->flags.has_value() && (*info->flags & sec::kAdhocFlag) != 0;
  signature.identifier = platform_string(info->identifier);
  signature.team_id = platform_string(info->team_identifier);
  if (!info->certificates.empty()) {
    signature.developer = developer_name(platform_string(info->certificates.front().subject), signature.team_id);
  }
  if (!requirement_applies(signature)) return signature;
  auto requirement = sec::Requirement::parse(requirement_text(signature.team_id));
  if (!requirement) return signature;
  signature.valid = valid(*requirement);
  if (!signature.valid) signature.developer.clear();
  return signature;
}

}  // namespace

PeerSignature read_code_signature(const sec::Code& code) {
  const sec::CodeSigning& service = sec::CodeSigning::shared();
  auto static_code = service.static_code(code);
  if (!static_code) return PeerSignature{};
  // The code the process runs: its program, and nothing beside it but the
  // system's libraries (and, under the JIT grant, code no file holds).
  return signature_of(*static_code, [&](const sec::Requirement& requirement) {
    return service.check_validity(code, &requirement).ok();
  });
}

const std::string& own_team_id() {
  // The host's own program: what the host itself loads beside it (this
  // addon, from its bundle) is its own doing, not a peer's.
  static const std::string team = [] {
    auto program = sec::StaticCode::at_path("/proc/self/exe");
    if (!program) return std::string();
    PeerSignature signature = signature_of(*program, [&](const sec::Requirement& requirement) {
      return sec::CodeSigning::shared().check_static_validity(*program, &requirement).ok();
    });
    return signature.valid ? signature.team_id : std::string();
  }();
  return team;
}

namespace {

// "pid" or "user" for the first of the token's namespaces that is not the
// host's; empty when it shares both, and also when they cannot be read (the
// process is gone: nothing read through its token is trusted either).
std::string foreign_namespace_of(const AuditToken& token) {
  auto other = pi::foreign_namespace(token);
  if (!other || !*other) return "";
  return **other == pi::Namespace::pid ? "pid" : "user";
}

bool shares_host_namespaces(const AuditToken& token) {
  auto other = pi::foreign_namespace(token);
  return other && !*other;
}

}  // namespace

PeerProcess describe_peer_process(pid_t pid, const AuditToken& token) {
  PeerProcess entry{pid, pi::executable_path(token), PeerSignature{}};
  if (auto code = sec::Code::guest(token)) entry.signature = read_code_signature(*code);
  const std::string& own = own_team_id();
  entry.signature->same_team_as_app =
      !own.empty() && entry.signature->valid && entry.signature->team_id == own && shares_host_namespaces(token);
  return entry;
}

std::optional<ProcessRecord> LiveProcessSource::record(pid_t pid) {
  auto record = pi::process_record(pid);
  if (!record) return std::nullopt;
  return *record;
}

std::optional<AuditToken> LiveProcessSource::task_token(pid_t pid) {
  auto token = pi::task_audit_token(pid);
  if (!token) return std::nullopt;
  return *token;
}

std::string LiveProcessSource::path_of(pid_t pid) { return pi::executable_path(pid); }

void LiveProcessSource::pause(pid_t pid) { pi::pause_between_steps(pid); }

WrittenBy message_sender(int socket_fd, const AuditToken& connector) {
  // Descriptors sent from here on fail at the sender; those already waiting
  // are never taken in (see below).
  (void)pi::refuse_passed_descriptors(socket_fd);
  (void)pi::enable_sender_credentials(socket_fd);
  // First the writer's pid alone, with pidfds off: room for the credentials
  // only takes in none of the descriptors the bytes may carry, and the only
  // other thing the kernel could not fit is descriptors.
  bool pidfds = pi::enable_sender_pidfds(socket_fd, false).ok();
  char byte;
  auto pending = pi::receive_from_sender(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT, pi::Room::credentials);
  WrittenBy connected{connector, connector.pidfd != nullptr};
  if (!pending || pending->bytes == 0 || pending->sender == 0 || pending->sender == connector.pid) {
    if (pidfds) (void)pi::enable_sender_pidfds(socket_fd);
    return connected;
  }
  // The writer is gone: a token that pins nothing, so nothing is read through it.
  WrittenBy gone{AuditToken{pending->sender, pending->sender_uid, 0, nullptr}, true};
  // A writer that passed descriptors is not pinned: its pidfd would come only
  // after them, taken in.
  if (pidfds && pending->truncated) return gone;
  if (pidfds && pi::enable_sender_pidfds(socket_fd).ok()) {
    // The same bytes, which carry no descriptor: now with the writer's pidfd.
    auto named = pi::receive_from_sender(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT, pi::Room::credentials_and_pidfd);
    if (!named || named->sender != pending->sender || !named->sender_pidfd_sent) return gone;
    // The very process that wrote, as the kernel recorded it at the send: a
    // process that has its pid since then is not it.
    auto writer = pi::pidfd_audit_token(std::move(named->sender_pidfd), named->sender);
    return writer ? WrittenBy{*writer, true} : gone;
  }
  if (pidfds) return gone;
  // A kernel without pidfds for senders: whatever has the writer's pid now,
  // which need not be the writer.
  auto now = pi::task_audit_token(pending->sender);
  return now ? WrittenBy{*now, false} : gone;
}

common::Result<bool> refuse_passed_descriptors(int socket_fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return common::Error("not a Unix-domain socket");
  }
  if (!pi::refuse_passed_descriptors(socket_fd)) return false;
  int listening = 0;
  size = sizeof listening;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return true;
  // Connections made before the setting keep what they were given: those
  // waiting now are let go unread (the backlog bounds them).
  for (;;) {
    pollfd waiting{socket_fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) break;
    int connection = ::accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    pi::close_elsewhere(connection);
  }
  return true;
}

AnsweredPeer answered_peer(int socket_fd, const AuditToken& connector) {
  WrittenBy writer = message_sender(socket_fd, connector);
  AnsweredPeer peer{writer.token, foreign_namespace_of(connector), writer.pinned};
  if (peer.foreign_namespace.empty() && !(peer.token == connector))
    peer.foreign_namespace = foreign_namespace_of(peer.token);
  return peer;
}

SocketPeerResult collect_answer(const AnsweredPeer& peer) {
  LiveProcessSource source;
  SocketPeerResult result = collect_peer_processes(peer.token, source);
  result.foreign_namespace = peer.foreign_namespace;
  if (!peer.foreign_namespace.empty() || !peer.pinned) {
    for (PeerProcess& process : result.processes)
      if (process.signature) process.signature->same_team_as_app = false;
  }
  return result;
}

}  // namespace originprobe::mac
