#include "meeting-reminder/src/mac/http.hpp"

#include <curl/curl.h>

namespace meeting_reminder::mac {

namespace {

struct Body {
  std::string bytes;
  bool too_long = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > api::kMaxBody) {
    body->too_long = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

UrlSession::UrlSession(std::optional<LoopbackRoute> route) : route_(std::move(route)) {
  // Once, before any poll thread exists: the global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

UrlSession::~UrlSession() { curl_global_cleanup(); }

std::optional<HttpResponse> UrlSession::get(const std::string& url, const Token& token) const {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  const std::string authorization = "Authorization: Bearer " + token.text();
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_slist* connect_to = nullptr;
  Body body;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // A declared length over the cap fails before a byte of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(api::kMaxBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (route_) {
    const std::string target = "::127.0.0.1:" + std::to_string(route_->port);
    connect_to = curl_slist_append(nullptr, target.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_CAINFO, route_->ca_file.c_str());
  }

  std::optional<HttpResponse> response;
  if (curl_easy_perform(curl) == CURLE_OK && !body.too_long) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0 && status <= 65535) {
      response = HttpResponse{static_cast<std::uint16_t>(status), std::move(body.bytes), std::nullopt};
      curl_header* header = nullptr;
      if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
        response->retry_after = header->value;
    }
  }
  curl_slist_free_all(connect_to);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

namespace http {

void poll(const PollJob& job, const UrlSession& session, Inbox& inbox) {
  auto response = session.get(job.origin.reminders_url(), job.token);
  inbox.send(inbox::Polled{job.account, job.token.hash(), api::read(response)});
}

}  // namespace http

}  // namespace meeting_reminder::mac
