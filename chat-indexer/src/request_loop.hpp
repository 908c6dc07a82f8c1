#pragma once
// The request loop: one line in, one reply out, until input ends or a
// shutdown request arrives.

#include <memory>
#include <string>
#include <string_view>

#include "chat-indexer/src/protocol.hpp"
#include "chat-indexer/src/runtime.hpp"

namespace chat_indexer {

class Server {
 public:
  struct Outcome {
    Json reply;
    bool stop = false;      // a shutdown was answered
    std::string line = {};  // when not empty, the reply already written as its line
  };

  // One request line, without its line feed.
  Outcome handle_line(std::string_view line);
  // The answer to a line longer than kMaxRequestLine, which is not kept.
  static Outcome line_too_long();
  // Stops the index if it is open.
  void stop_index();

 private:
  Json initialize(std::uint64_t id, const json::Value& params);
  Json status(std::uint64_t id);
  Json enqueue(std::uint64_t id, const json::Value& params);
  Outcome search(std::uint64_t id, const json::Value& params);
  Json find_transcript(std::uint64_t id, const json::Value& params);
  // `aside`: the messages, when they were set aside from the line.
  Outcome find_messages(std::uint64_t id, const json::Value& params, const MessagesAside* aside);
  Json set_resource_mode(std::uint64_t id, const json::Value& params);
  Json discover(std::uint64_t id);
  Outcome handle_request(std::string_view line, const MessagesAside* aside);

  std::shared_ptr<ChatIndex> index_;
};

Json status_result(const StatusSnapshot& s);
// A search's success reply as reply_line writes it, written straight from
// the hits (a reply of many hits built as objects first costs more than
// the search of a few words).
std::string search_reply_line(std::uint64_t id, const std::vector<SearchHit>& hits);

// The program: reads standard input, writes standard output.
void serve_stdio();

}  // namespace chat_indexer
