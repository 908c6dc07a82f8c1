#include "tamsel-helper/src/control_frames.hpp"

#include <nlohmann/json.hpp>

#include "common/json/decode.hpp"
#include "common/json/error.hpp"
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
  json::Reader reader(line, json::values_in_line(line.size()));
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

namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view kRedacted = "[redacted]";

bool is_set_policy_array(const json::Value& v) {
  return v.is_array() && !v.items.empty() && v.items.front().is_string() && v.items.front().string == "set_policy";
}

// The value with every member whose key reads "token" (however the key was
// spelled: escapes are decoded by then), whatever its value, replaced.
ordered redacted(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: return nullptr;
    case json::Kind::Bool: return v.boolean;
    case json::Kind::UInt: return v.uint;
    case json::Kind::NegInt: return v.sint;
    case json::Kind::Float: return v.number;
    case json::Kind::String: return v.string;
    case json::Kind::Array: {
      ordered out = ordered::array();
      for (const auto& item : v.items) out.push_back(redacted(item));
      return out;
    }
    case json::Kind::Object: {
      ordered out = ordered::object();
      for (const auto& m : v.members) out[m.key] = m.key == "token" ? ordered(kRedacted) : redacted(m.value);
      return out;
    }
  }
  return nullptr;
}

// Every token value of a parsed line.
void collect_tokens(const json::Value& v, std::vector<const json::Value*>& out) {
  if (v.is_object()) {
    for (const auto& m : v.members) {
      if (m.key == "token") out.push_back(&m.value);
      collect_tokens(m.value, out);
    }
  } else if (v.is_array()) {
    for (const auto& item : v.items) collect_tokens(item, out);
  }
}

// The line's values with the tokens withheld, or why none of it is shown.
std::string redacted_text(const json::Result<json::Value>& doc) {
  if (!doc) {
    // Past the bound on values, the line is withheld as one past the bound
    // on bytes is.
    if (doc.error().message.starts_with(json::kTooManyValues)) return "(line withheld)";
    // A line that does not parse cannot be told apart into keys and values:
    // none of it is shown.
    return "(line withheld: not JSON)";
  }
  ordered out = redacted(*doc);
  if (is_set_policy_array(*doc) && out.size() > 2) out[2] = kRedacted;
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace

std::string redact_tokens(std::string_view line) { return redacted_text(json::parse_line(line)); }

std::string bad_frame_report(std::string_view message, std::string_view line) {
  std::string text(message);
  // Read once for both uses, with the bound a frame's values have.
  const auto doc = json::parse_line(line);
  // The parser describes a value of the wrong type by itself ("integer
  // `123`"): a token given so is withheld from the message too.
  if (doc) {
    std::vector<const json::Value*> tokens;
    collect_tokens(*doc, tokens);
    if (is_set_policy_array(*doc) && doc->items.size() > 2) tokens.push_back(&doc->items[2]);
    for (const auto* token : tokens) {
      // Arrays, objects and the like are described by their kind alone.
      if (!token->is_number() && !token->is_string()) continue;
      const std::string shown = json::describe(*token);
      for (auto at = text.find(shown); at != std::string::npos; at = text.find(shown, at + kRedacted.size())) {
        text.replace(at, shown.size(), kRedacted);
      }
    }
  }
  return text + ": " + redacted_text(doc);
}

void read_control_frames(SpecReader& input, const std::function<bool(ControlItem)>& deliver) {
  while (true) {
    auto line = input.read_line();
    if (!line && input.line_too_long()) {
      // Reported at once, then dropped unread, as any malformed line is.
      if (!deliver(ControlItem(line.error().message() + ": (line withheld)"))) return;
      if (!input.skip_rest_of_line()) return;
      continue;
    }
    if (!line || line->empty()) return;  // end of input, a read error, or not UTF-8
    std::string_view trimmed = unicode_space::trim(*line);
    if (trimmed.empty()) continue;
    auto frame = parse_control_frame(trimmed);
    ControlItem item =
        frame ? ControlItem(std::move(*frame)) : ControlItem(bad_frame_report(frame.error().to_string(), trimmed));
    if (!deliver(std::move(item))) return;
  }
}

}  // namespace tamsel_helper
