#include "tamsel-helper/src/control_frames.hpp"

#include "common/json/decode.hpp"
#include "common/text/unicode_space.hpp"

namespace tamsel_helper {
namespace {

using json::Presence;
using json::Record;
namespace decode = json::decode;

json::Status read_members(const Record& r, const json::Reader::Tagged& t) {
  return t.positional ? r.read_elements(t.elements) : r.read_members(t.members);
}

}  // namespace

json::Result<ControlFrame> parse_control_frame(std::string_view line) {
  static const std::vector<std::string_view> types = {"set_policy", "release_policy", "approval_decision", "shutdown"};
  json::Reader reader(line);
  auto tagged = reader.read_internally_tagged("type", types, "internally tagged enum ControlFrame");
  if (!tagged) return std::move(tagged).error();

  ControlFrame frame;
  json::Status read;
  switch (tagged->variant) {
    case 0: {
      ControlFrame::SetPolicy f;
      Record r("struct variant ControlFrame::SetPolicy");
      r.field("execId", Presence::Required, f.exec_id, decode::string)
          .field("token", Presence::Required, f.token, decode::string)
          .field("rootPid", Presence::Required, f.root_pid, decode::u32)
          .field("policySnapshot", Presence::Required, f.policy_snapshot, read_policy_snapshot);
      read = read_members(r, *tagged);
      frame.value = std::move(f);
      break;
    }
    case 1: {
      ControlFrame::ReleasePolicy f;
      Record r("struct variant ControlFrame::ReleasePolicy");
      r.field("execId", Presence::Required, f.exec_id, decode::string);
      read = read_members(r, *tagged);
      frame.value = std::move(f);
      break;
    }
    case 2: {
      ControlFrame::ApprovalDecision f;
      Record r("struct variant ControlFrame::ApprovalDecision");
      r.field("requestId", Presence::Required, f.request_id, decode::string)
          .field("allow", Presence::Required, f.allow, decode::boolean);
      read = read_members(r, *tagged);
      frame.value = std::move(f);
      break;
    }
    default:
      // A unit variant: members are ignored, elements are not allowed.
      if (tagged->positional && !tagged->elements.empty())
        return json::invalid_length(tagged->elements.size(), json::elements_in_sequence(0));
      frame.value = ControlFrame::Shutdown{};
      break;
  }
  if (!read) return std::move(read).error();
  if (auto end = reader.finish(); !end) return std::move(end).error();
  return frame;
}

std::string redact_tokens(std::string_view line) {
  std::string out;
  int depth = 0;
  bool array_form = false;
  bool set_policy = false;
  std::size_t top_element = 0;  // index of the current element of a top-level array
  bool redact_next_string = false;
  std::string last_string;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      std::size_t end = std::min(j + 1, line.size());
      std::string_view literal = line.substr(i, end - i);
      bool redact = redact_next_string || (array_form && set_policy && depth == 1 && top_element == 2);
      if (array_form && depth == 1 && top_element == 0) set_policy = literal == "\"set_policy\"";
      out += redact ? std::string("\"[redacted]\"") : std::string(literal);
      last_string = std::string(literal);
      redact_next_string = false;
      i = end;
      continue;
    }
    if (c == ':' && last_string == "\"token\"")
      redact_next_string = true;
    else if (c != ' ' && c != '\t') {
      if (c != ':') redact_next_string = false;
      last_string.clear();
    }
    if (c == '[' || c == '{') {
      if (depth == 0 && c == '[') array_form = true;
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++top_element;
    }
    out += c;
    ++i;
  }
  return out;
}

void read_control_frames(SpecReader& input, const std::function<bool(ControlItem)>& deliver) {
  while (true) {
    auto line = input.read_line();
    if (!line || line->empty()) return;  // end of input, a read error, or not UTF-8
    std::string_view trimmed = unicode_space::trim(*line);
    if (trimmed.empty()) continue;
    auto frame = parse_control_frame(trimmed);
    ControlItem item =
        frame ? ControlItem(std::move(*frame)) : ControlItem(frame.error().to_string() + ": " + redact_tokens(trimmed));
    if (!deliver(std::move(item))) return;
  }
}

}  // namespace tamsel_helper
