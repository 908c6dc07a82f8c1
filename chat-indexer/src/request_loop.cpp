#include "chat-indexer/src/request_loop.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chat-indexer/src/find_page.hpp"
#include "chat-indexer/src/unicode.hpp"
#include "common/log/log.hpp"
#include "common/text/utf8.hpp"

namespace chat_indexer {

namespace {

constexpr std::string_view kInvalidRequest = "invalidRequest";

std::string_view compaction_word(CompactionState s) {
  switch (s) {
    case CompactionState::Pending: return "pending";
    case CompactionState::Running: return "running";
    case CompactionState::Settled: break;
  }
  return "settled";
}

}  // namespace

Json status_result(const StatusSnapshot& s) {
  Json out{{"commitCount", s.commit_count},
           {"compactionCount", s.compaction_count},
           {"compactionErrors", s.compaction_errors},
           {"compactionState", std::string(compaction_word(s.compaction_state))},
           {"discoveredTranscripts", s.discovered_transcripts},
           {"discoveryErrors", s.discovery_errors},
           {"discoveryState", s.discovery_state},
           {"indexedTranscripts", s.indexed_transcripts},
           {"journalCheckpointCount", s.journal_checkpoint_count},
           {"journalErrors", s.journal_errors},
           {"journalPendingOperations", s.journal_pending_operations},
           {"journalReplayedOperations", s.journal_replayed_operations},
           {"peakRssBytes", s.peak_rss_bytes},
           {"processCpuMs", s.process_cpu_ms},
           {"queueDepth", s.queue_depth},
           {"rejectedTranscripts", s.rejected_transcripts},
           {"resourceMode", std::string(resource_mode_word(s.resource_mode))},
           {"segmentCount", s.segment_count},
           {"skippedTranscriptLines", s.skipped_transcript_lines},
           {"state", s.state},
           {"unchangedTranscripts", s.unchanged_transcripts}};
  // Only while the index cannot be written (a full device): the host learns
  // why its enqueued work waits.
  if (!s.write_error.empty()) out["writeError"] = s.write_error;
  return out;
}

Server::Outcome Server::line_too_long() { return {error_reply(0, kInvalidRequest, "invalid request")}; }

Server::Outcome Server::handle_line(std::string_view line) {
  MessagesAside aside;
  switch (set_messages_aside(line, aside)) {
    case LineShape::NotJson: return {error_reply(0, kInvalidRequest, "invalid request")};
    case LineShape::MessagesAside: return handle_request(aside.rest, &aside);
    case LineShape::Other: break;
  }
  return handle_request(line, nullptr);
}

Server::Outcome Server::handle_request(std::string_view line, const MessagesAside* aside) {
  auto request = read_client_request(line);
  if (!request || (aside && aside->too_deep)) return {error_reply(0, kInvalidRequest, "invalid request")};
  // A message that is not JSON makes the line one that cannot be
  // understood, whatever else it says: findMessages finds out as it reads
  // them, any other answer only after each one is checked.
  const bool reads_messages = request->protocol_version == 1 && request->method == "findMessages" && index_;
  if (aside && !reads_messages && !aside->messages_parse()) return {error_reply(0, kInvalidRequest, "invalid request")};
  const std::uint64_t id = request->id;
  if (request->protocol_version != 1) return {error_reply(id, "protocolMismatch", "protocol version mismatch")};
  const std::string& m = request->method;
  if (m == "initialize") return {initialize(id, request->params)};
  if (m == "shutdown") {
    stop_index();
    return {success_reply(id, Json{{"stopped", true}}), true};
  }
  static const std::string_view kOthers[] = {"enqueue",         "search",   "findTranscript", "findMessages",
                                             "setResourceMode", "discover", "status"};
  bool known = false;
  for (auto name : kOthers) known = known || m == name;
  if (!known) return {error_reply(id, "methodNotFound", "method not found")};
  if (!index_) return {error_reply(id, "notInitialized", "not initialized")};
  if (m == "status") return {status(id)};
  if (m == "enqueue") return {enqueue(id, request->params)};
  if (m == "search") return search(id, request->params);
  if (m == "findTranscript") return {find_transcript(id, request->params)};
  if (m == "findMessages") return find_messages(id, request->params, aside);
  if (m == "setResourceMode") return {set_resource_mode(id, request->params)};
  return {discover(id)};
}

void Server::stop_index() {
  if (!index_) return;
  index_->stop();
  index_.reset();
}

Json Server::initialize(std::uint64_t id, const json::Value& params) {
  auto p = read_initialize_params(params);
  if (!p) return error_reply(id, kInvalidRequest, "invalid initialize params");
  auto mode = parse_resource_mode(p->resource_mode);
  if (!mode) return error_reply(id, kInvalidRequest, "invalid resource mode");
  if (index_) return error_reply(id, "alreadyInitialized", "already initialized");
  auto opened = open_chat_index(p->index_dir, p->transcript_root, *mode);
  if (!opened) {
    // The reply's words are fixed; what failed, and on which file, goes to
    // the diagnostic lines.
    logging::print_line("tamsel-chat-indexer: initialize: " + common::chain_text(opened.error()));
    return error_reply(id, "initializeFailed", "index initialization failed");
  }
  index_ = std::move(*opened);
  return success_reply(
      id, Json{{"protocolVersion", 1}, {"schemaVersion", 2}, {"status", status_result(index_->status_snapshot())}});
}

Json Server::status(std::uint64_t id) { return success_reply(id, status_result(index_->status_snapshot())); }

Json Server::enqueue(std::uint64_t id, const json::Value& params) {
  auto p = read_enqueue_params(params);
  if (!p) return error_reply(id, kInvalidRequest, "invalid request params");
  auto depth = index_->enqueue(p->paths);
  if (!depth) return error_reply(id, kInvalidRequest, depth.error());
  Json result{{"queueDepth", *depth}};
  // Kept (journaled), but waiting until the index can be written again.
  if (auto why = index_->write_error(); !why.empty()) result["writeError"] = std::move(why);
  return success_reply(id, std::move(result));
}

Server::Outcome Server::search(std::uint64_t id, const json::Value& params) {
  auto p = read_search_params(params);
  if (!p) return {error_reply(id, kInvalidRequest, "invalid request params")};
  auto query = unicode::trim(p->query);
  if (query.empty()) return {success_reply(id, Json{{"results", Json::array()}})};
  SearchRequest request;
  request.query = std::string(query);
  request.limit = p->limit == 0 ? 1 : p->limit > 100 ? 100 : p->limit;
  request.include_hidden = p->include_hidden;
  request.companion_ids = std::move(p->companion_ids);
  request.excluded_session_ids = std::move(p->excluded_session_ids);
  request.broad = p->broad;
  request.any_word = p->any_word;
  index_->mark_foreground_activity();
  auto hits = index_->search(request);
  index_->mark_foreground_activity();
  if (!hits) return {error_reply(id, "searchFailed", "search failed")};
  return {Json(), false, search_reply_line(id, *hits)};
}

namespace {

// A string as reply_line writes it: valid UTF-8 as it is, with the quote,
// the backslash and control characters escaped as the JSON library escapes
// them; anything else is left to the library.
void append_string(std::string& out, std::string_view s) {
  if (!utf8::valid(s)) {
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(s.substr(plain));
  out += '"';
}

}  // namespace

std::string search_reply_line(std::uint64_t id, const std::vector<SearchHit>& hits) {
  // The keys in the order the library keeps them (sorted).
  std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{\"results\":[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& h = hits[i];
    out += i ? ",{\"companionId\":" : "{\"companionId\":";
    append_string(out, h.companion_id);
    out += ",\"createdAt\":" + std::to_string(h.created_at);
    out += h.is_hidden ? ",\"isHidden\":true" : ",\"isHidden\":false";
    out += h.partial_match ? ",\"partialMatch\":true" : ",\"partialMatch\":false";
    // The 32-bit score widened; the library writes the shortest form that
    // reads back, with a fraction or exponent, and null when not finite.
    out += ",\"score\":" + Json(static_cast<double>(h.score)).dump();
    out += ",\"sessionId\":";
    append_string(out, h.session_id);
    out += ",\"snippet\":";
    if (h.snippet)
      append_string(out, *h.snippet);
    else
      out += "null";
    out += ",\"title\":";
    append_string(out, h.title);
    out += ",\"updatedAt\":" + std::to_string(h.updated_at) + "}";
  }
  out += "]}}\n";
  return out;
}

Json Server::find_transcript(std::uint64_t id, const json::Value& params) {
  auto p = read_find_transcript_params(params);
  if (!p) return error_reply(id, kInvalidRequest, "invalid request params");
  index_->mark_foreground_activity();
  Json page = find_transcript_page(index_->transcript_root(), *p);
  index_->mark_foreground_activity();
  return success_reply(id, Json{{"findPage", std::move(page)}});
}

Server::Outcome Server::find_messages(std::uint64_t id, const json::Value& params, const MessagesAside* aside) {
  auto p = read_find_messages_params(params);
  if (!p) {
    if (aside && !aside->messages_parse()) return {error_reply(0, kInvalidRequest, "invalid request")};
    return {error_reply(id, kInvalidRequest, "invalid request params")};
  }
  index_->mark_foreground_activity();
  if (!aside) {
    Json page = find_messages_page(*p);
    index_->mark_foreground_activity();
    return {success_reply(id, Json{{"findPage", std::move(page)}})};
  }
  // The reply is written straight into its line, as the library writes it.
  std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{\"findPage\":{\"matches\":[";
  out.reserve(out.size() + 48 * aside->messages.size());
  bool first = true;
  const MessagesRead read =
      find_in_messages(build_find_matcher(p->query, p->words), aside->messages, [&](const FindMatch& match) {
        out += first ? "{\"count\":" : ",{\"count\":";
        first = false;
        out += std::to_string(match.count);
        out += ",\"messageId\":";
        append_string(out, match.message_id);
        out += ",\"messageIndex\":" + std::to_string(match.message_index) + "}";
      });
  index_->mark_foreground_activity();
  if (read == MessagesRead::NotJson) return {error_reply(0, kInvalidRequest, "invalid request")};
  if (read == MessagesRead::InvalidRecord) return {error_reply(id, kInvalidRequest, "invalid request params")};
  out += "],\"status\":\"ok\"}}}\n";
  return {Json(), false, std::move(out)};
}

Json Server::set_resource_mode(std::uint64_t id, const json::Value& params) {
  auto p = read_set_resource_mode_params(params);
  if (!p) return error_reply(id, kInvalidRequest, "invalid request params");
  auto mode = parse_resource_mode(p->resource_mode);
  if (!mode) return error_reply(id, kInvalidRequest, "invalid resource mode");
  index_->set_resource_mode(*mode);
  return success_reply(id, Json{{"resourceMode", p->resource_mode}});
}

Json Server::discover(std::uint64_t id) {
  auto roots = discovery_roots(index_->transcript_root());
  if (!roots) return error_reply(id, "internalError", "transcript root could not be read");
  index_->start_discovery(std::move(*roots));
  return success_reply(id, Json{{"accepted", true}});
}

namespace {

// Lines from standard input, each checked to be UTF-8. A line longer than
// kMaxRequestLine is consumed to its line feed and dropped as it arrives, so
// that no more than the bound and one read are held for it.
class InputLines {
 public:
  enum class Status { Line, TooLong, End, Error };

  Status next(std::string& line) {
    line.clear();
    bool too_long = false;
    while (true) {
      const std::size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (too_long || nl > kMaxRequestLine) {
          buffer_.erase(0, nl + 1);
          scanned_ = 0;
          return Status::TooLong;
        }
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return utf8::valid(line) ? Status::Line : Status::Error;
      }
      if (buffer_.size() > kMaxRequestLine) {
        too_long = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (too_long) {
          // The rest of the line is dropped with it: read as a line of its
          // own, a tail of spaces and a request would be answered.
          buffer_.clear();
          scanned_ = 0;
          return Status::TooLong;
        }
        if (buffer_.empty()) return Status::End;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return utf8::valid(line) ? Status::Line : Status::Error;
      }
      char chunk[65536];
      ssize_t r = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Status::Error;
      if (r == 0)
        eof_ = true;
      else
        buffer_.append(chunk, static_cast<std::size_t>(r));
    }
  }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// A lost reply (closed or broken standard output) is not an error: the loop
// goes on reading requests.
void write_reply(const Server::Outcome& outcome) {
  const std::string line = outcome.line.empty() ? reply_line(outcome.reply) : outcome.line;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace

void serve_stdio() {
  setpriority(PRIO_PROCESS, 0, 10);
  Server server;
  InputLines input;
  std::string line;
  while (true) {
    const auto status = input.next(line);
    if (status != InputLines::Status::Line && status != InputLines::Status::TooLong) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto outcome = status == InputLines::Status::TooLong ? Server::line_too_long() : server.handle_line(line);
    write_reply(outcome);
    if (outcome.stop) return;
  }
  server.stop_index();
}

}  // namespace chat_indexer
