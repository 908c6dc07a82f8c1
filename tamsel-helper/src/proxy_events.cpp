#include "tamsel-helper/src/proxy_events.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tamsel_helper {
namespace {

using ordered = nlohmann::ordered_json;

std::string protocol_label(std::string p) {
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return c == '-' ? '_' : std::tolower(c); });
  return p;
}

ordered to_json(const ProxyEvent::Ready& e) {
  return ordered{{"type", "ready"},
                 {"httpPort", e.http_port},
                 {"socksPort", e.socks_port},
                 {"socksUdpRelayPorts", e.socks_udp_relay_ports},
                 {"pid", e.pid},
                 {"protocolVersion", e.protocol_version},
                 {"capabilities", e.capabilities}};
}
ordered to_json(const ProxyEvent::Ack& e) { return ordered{{"type", "ack"}, {"execId", e.exec_id}}; }
ordered to_json(const ProxyEvent::Blocked& e) {
  ordered out{
      {"type", "blocked"}, {"execId", e.exec_id}, {"ts", event_timestamp(e.time)},          {"kind", "network"},
      {"host", e.host},    {"port", e.port},      {"protocol", protocol_label(e.protocol)}, {"decision", "deny"},
      {"reason", e.reason}};
  if (e.dropped > 0) out["dropped"] = e.dropped;
  return out;
}
ordered to_json(const ProxyEvent::ApprovalNeeded& e) {
  return ordered{{"type", "approval_needed"}, {"requestId", e.request_id}, {"execId", e.exec_id}, {"host", e.host}};
}
ordered to_json(const ProxyEvent::Fatal& e) { return ordered{{"type", "fatal"}, {"reason", e.reason}}; }

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

const std::vector<std::string>& proxy_capabilities() {
  static const std::vector<std::string> caps = {"http_proxy_auth",          "http_407_challenge",
                                                "socks5_username_password", "socks5_udp_identity",
                                                "per_exec_policy_registry", "windows_process_tree_binding"};
  return caps;
}

std::string event_timestamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string serialize_proxy_event(const ProxyEvent& event) {
  return std::visit([](const auto& e) { return to_json(e).dump(); }, event.value);
}

common::Status write_proxy_event(const ProxyEvent& event) {
  std::string line;
  try {
    line = serialize_proxy_event(event) + "\n";
  } catch (const std::exception& e) { return common::Error(e.what()).context("serialize proxy out event"); }
  std::lock_guard lock(stdout_lock());
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return common::os_error(w < 0 ? errno : EIO).context("write proxy out event");
    off += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace tamsel_helper
