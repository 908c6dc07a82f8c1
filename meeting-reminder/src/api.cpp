#include "meeting-reminder/src/api.hpp"

#include <algorithm>
#include <limits>

#include "common/json/decode.hpp"
#include "common/json/reader.hpp"
#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "meeting-reminder/src/time.hpp"

#ifndef TAMSEL_WEB_DOMAIN
#error "TAMSEL_WEB_DOMAIN must name the product's web domain"
#endif

namespace meeting_reminder {

namespace api {

std::string_view web_domain() { return TAMSEL_WEB_DOMAIN; }

namespace {

using json::Presence;

struct RawEvent {
  std::string event_id, source;
  std::optional<std::string> title;
  std::string start;
  std::optional<std::string> end;
  std::string meeting_url, provider;
};

struct RawSource {
  std::string source, status;
};

struct RawProfile {
  std::string profile_id;
  std::vector<RawSource> sources;
  std::vector<RawEvent> events;
};

struct RawBody {
  std::uint64_t poll_after = 0;
  std::vector<RawProfile> profiles;
};

// Only objects: a record written as an array is not what the service sends.
json::Status read_object(const json::Record& record, const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  return record.read_members(v.members);
}

template <typename T, typename F>
auto list_of(F item) {
  return [item](const json::Value& v) -> json::Result<std::vector<T>> {
    if (!v.is_array()) return json::invalid_type(v, "a sequence");
    std::vector<T> out;
    for (const auto& element : v.items) {
      T one;
      if (auto r = item(element, one); !r) return std::move(r).error();
      out.push_back(std::move(one));
    }
    return out;
  };
}

auto optional_string = [](const json::Value& v) {
  return json::decode::optional<std::string>(v, json::decode::string);
};

json::Status read_event(const json::Value& v, RawEvent& e) {
  json::Record r("struct Event");
  r.field("eventId", Presence::Required, e.event_id, json::decode::string)
      .field("source", Presence::Required, e.source, json::decode::string)
      .field("title", Presence::Option, e.title, optional_string)
      .field("start", Presence::Required, e.start, json::decode::string)
      .field("end", Presence::Option, e.end, optional_string)
      .field("meetingUrl", Presence::Required, e.meeting_url, json::decode::string)
      .field("provider", Presence::Required, e.provider, json::decode::string);
  return read_object(r, v);
}

json::Status read_source(const json::Value& v, RawSource& s) {
  json::Record r("struct Source");
  r.field("source", Presence::Required, s.source, json::decode::string)
      .field("status", Presence::Required, s.status, json::decode::string);
  return read_object(r, v);
}

json::Status read_profile(const json::Value& v, RawProfile& p) {
  json::Record r("struct Profile");
  r.field("profileId", Presence::Required, p.profile_id, json::decode::string)
      .field("sources", Presence::Required, p.sources, list_of<RawSource>(read_source))
      .field("events", Presence::Required, p.events, list_of<RawEvent>(read_event));
  return read_object(r, v);
}

std::optional<RawBody> read_body(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::nullopt;
  RawBody body;
  json::Record r("struct Body");
  r.field("pollAfterSeconds", Presence::Required, body.poll_after, json::decode::u64)
      .field("profiles", Presence::Required, body.profiles, list_of<RawProfile>(read_profile));
  if (!read_object(r, *doc)) return std::nullopt;
  return body;
}

bool is_invalid_token_refusal(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return false;
  std::string error;
  json::Record r("struct Refusal");
  r.field("error", Presence::Required, error, json::decode::string);
  return read_object(r, *doc) && error == "invalid_token";
}

std::string first_scalars(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t len = utf8::sequence_length(std::string_view(text).substr(at));
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

std::optional<Meeting> to_meeting(const std::string& profile, const RawEvent& e) {
  auto start = time::utc_millis(e.start);
  if (!start) return std::nullopt;
  if (!e.meeting_url.starts_with("https://")) return std::nullopt;
  Meeting m;
  m.profile = profile;
  m.event = e.event_id;
  if (e.title) m.title = first_scalars(*e.title, 300);
  m.start_ms = *start;
  if (e.end) m.end_ms = time::utc_millis(*e.end);
  m.url = e.meeting_url;
  m.provider = e.provider;
  return m;
}

std::uint64_t retry_after_seconds(const std::optional<std::string>& header) {
  constexpr std::uint64_t kDefault = 3600;
  std::uint64_t value = kDefault;
  if (header) {
    std::string_view text = unicode_space::trim(*header);
    if (text.starts_with('+')) text.remove_prefix(1);
    bool ok = !text.empty();
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (ok) value = n;
  }
  return std::clamp<std::uint64_t>(value, 60, 3600);
}

PollResult fetched(RawBody body) {
  poll::Fetched out;
  out.delay_seconds = std::clamp<std::uint64_t>(body.poll_after, 60, 3600);
  for (auto& profile : body.profiles) {
    std::vector<bool> taken(profile.events.size(), false);
    for (const auto& source : profile.sources) {
      SourceResult result{profile.profile_id, source.source, SourceResult::Other{}};
      if (source.status == "ok") {
        std::vector<Meeting> meetings;
        for (std::size_t i = 0; i < profile.events.size(); ++i) {
          if (taken[i] || profile.events[i].source != source.source) continue;
          taken[i] = true;
          if (auto m = to_meeting(profile.profile_id, profile.events[i])) meetings.push_back(std::move(*m));
        }
        result.state = std::move(meetings);
      } else if (source.status == "not_connected") {
        result.state = SourceResult::NotConnected{};
      }
      out.sources.push_back(std::move(result));
    }
  }
  return out;
}

}  // namespace

PollResult read(const std::optional<HttpResponse>& response) {
  if (!response) return poll::Failed{};
  switch (response->status) {
    case 200: {
      auto body = read_body(response->body);
      if (!body) return poll::Failed{};
      return fetched(std::move(*body));
    }
    case 401:
      if (is_invalid_token_refusal(response->body)) return poll::TokenRefused{};
      return poll::Failed{};
    case 403: return poll::RetryAfter{3600};
    case 429: return poll::RetryAfter{retry_after_seconds(response->retry_after)};
    default: return poll::Failed{};
  }
}

}  // namespace api

std::optional<Origin> Origin::parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || text.substr(0, sep) != "https") return std::nullopt;
  std::string_view host = text.substr(sep + 3);
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string_view piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::string_view domain = api::web_domain();
  const bool matches = host == domain || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                                          host[host.size() - domain.size() - 1] == '.');
  if (!matches) return std::nullopt;
  return Origin(std::string(text));
}

}  // namespace meeting_reminder
