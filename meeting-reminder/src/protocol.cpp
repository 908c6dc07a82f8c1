#include "meeting-reminder/src/protocol.hpp"

#include <nlohmann/json.hpp>

#include "common/json/decode.hpp"
#include "common/json/reader.hpp"
#include "meeting-reminder/src/token.hpp"

namespace meeting_reminder::protocol {

namespace {

using json::Presence;

// Members of an object only; anything else is no request.
bool read_object(const json::Record& record, const json::Value& v) {
  return v.is_object() && record.read_members(v.members).ok();
}

}  // namespace

std::string_view refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::Protocol: return "protocol";
    case Refusal::Invalid: return "invalid";
    case Refusal::Api: return "api";
    case Refusal::StaleToken: return "stale_token";
    case Refusal::Full: return "full";
    case Refusal::Unavailable: return "unavailable";
    case Refusal::UnknownCard: return "unknown_card";
  }
  return "invalid";
}

bool valid_account(std::string_view account) {
  if (account.empty() || account.size() > 128) return false;
  for (char c : account)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::variant<Wire, Refusal> parse(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return Refusal::Invalid;

  std::uint64_t version = 0;
  json::Record version_record("struct Version");
  version_record.field("protocol", Presence::Required, version, json::decode::u64);
  if (!read_object(version_record, *doc)) return Refusal::Invalid;
  if (version != 1) return Refusal::Protocol;

  std::string type;
  json::Record tag("struct Tag");
  tag.field("type", Presence::Required, type, json::decode::string);
  if (!read_object(tag, *doc)) return Refusal::Invalid;

  std::string account, token_hash, api, card;
  json::Record fields("struct Wire");
  if (type == "token" || type == "forget") {
    fields.field("account", Presence::Required, account, json::decode::string);
  } else if (type == "enrolled") {
    fields.field("account", Presence::Required, account, json::decode::string)
        .field("tokenHash", Presence::Required, token_hash, json::decode::string)
        .field("api", Presence::Required, api, json::decode::string);
  } else if (type == "claim") {
    fields.field("card", Presence::Required, card, json::decode::string);
  } else {
    return Refusal::Invalid;
  }
  if (!read_object(fields, *doc)) return Refusal::Invalid;

  if (type == "claim") {
    if (!token::is_card_code(card)) return Refusal::Invalid;
    return Wire{wire::Claim{std::move(card)}};
  }
  if (!valid_account(account)) return Refusal::Invalid;
  if (type == "token") return Wire{wire::Token{std::move(account)}};
  if (type == "forget") return Wire{wire::Forget{std::move(account)}};
  auto origin = Origin::parse(api);
  if (!origin) return Refusal::Api;
  return Wire{wire::Enrolled{std::move(account), std::move(token_hash), std::move(*origin)}};
}

std::string to_line(const Reply& reply) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, reply::Token>) {
          out["type"] = "token";
          out["tokenHash"] = r.token_hash;
        } else if constexpr (std::is_same_v<R, reply::Ok>) {
          out["type"] = "ok";
        } else if constexpr (std::is_same_v<R, reply::Forgotten>) {
          out["type"] = "forgotten";
          out["tokenHash"] = r.token_hash ? nlohmann::ordered_json(*r.token_hash) : nlohmann::ordered_json(nullptr);
        } else if constexpr (std::is_same_v<R, reply::Meeting>) {
          const auto& m = r.meeting;
          nlohmann::ordered_json meeting;
          meeting["profile"] = m.profile;
          meeting["event"] = m.event;
          meeting["title"] = m.title ? nlohmann::ordered_json(*m.title) : nlohmann::ordered_json(nullptr);
          meeting["startMs"] = m.start_ms;
          meeting["endMs"] = m.end_ms ? nlohmann::ordered_json(*m.end_ms) : nlohmann::ordered_json(nullptr);
          meeting["url"] = m.url;
          meeting["provider"] = m.provider;
          out["type"] = "meeting";
          out["meeting"] = std::move(meeting);
        } else {
          out["type"] = "refused";
          out["reason"] = std::string(refusal_name(r.reason));
        }
      },
      reply);
  // Texts reached the program as valid JSON, so they are valid UTF-8; replace
  // rather than throw should that ever not hold.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace meeting_reminder::protocol
