#pragma once
// The URL session every poll shares (libcurl): HTTPS only, redirects never
// followed, 30 seconds idle and 60 seconds in all, bodies capped at 1 MiB,
// no cookies or cache, the system's CA store. And the poll thread's body.

#include <memory>
#include <optional>
#include <string>

#include "meeting-reminder/src/api.hpp"
#include "meeting-reminder/src/service.hpp"

namespace meeting_reminder::mac {

// Test builds only: every connection goes to this loopback port, and the
// server is checked against this authority instead of the system's.
struct LoopbackRoute {
  unsigned port = 0;
  std::string ca_file;
};

class UrlSession {
 public:
  explicit UrlSession(std::optional<LoopbackRoute> route = std::nullopt);
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  // GET with the bearer token; nothing when no HTTP response arrived whole.
  std::optional<HttpResponse> get(const std::string& url, const Token& token) const;

 private:
  std::optional<LoopbackRoute> route_;
};

namespace http {

// One poll: the request, its reading, and one message to the inbox.
void poll(const PollJob& job, const UrlSession& session, Inbox& inbox);

}  // namespace http

}  // namespace meeting_reminder::mac
