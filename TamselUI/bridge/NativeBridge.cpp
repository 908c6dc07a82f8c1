#include "TamselUI/bridge/NativeBridge.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativePayloadCodec.hpp"
#include "common/id/uuid.hpp"
#include "common/log/log.hpp"

namespace tamsel_ui {

namespace {

using Json = nlohmann::json;

// The inbound header. Absent and null members are both absent; a member of
// another type makes the whole header invalid.
struct Header {
  std::string kind;
  std::optional<std::string> topic, key, signal, id, error, phase;
  std::optional<bool> empty, ahead;
  std::optional<std::int64_t> presentation;
};

// An integer member. The host's number is checked against the range before
// it is converted, so a huge or fractional value is refused rather than
// turned into an arbitrary integer.
bool decodeInteger(const Json& object, std::string_view name, std::optional<std::int64_t>& out,
                   payload_codec::Decoder& d) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  d.path.emplace_back(name);
  const Json& v = *it;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return d.fail(NativeDecodeError::Kind::unexpectedValue, "an integer out of range");
    out = static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    double f = v.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!(f == std::trunc(f) && f >= -kLimit && f < kLimit)) {
      return d.fail(NativeDecodeError::Kind::unexpectedValue, "expected an integer, found " + Json(f).dump());
    }
    out = static_cast<std::int64_t>(f);
  } else {
    return d.unexpected(v, "an integer");
  }
  d.path.pop_back();
  return true;
}

common::Result<Header, NativeDecodeError> decodeHeader(std::string_view text) {
  std::string why;
  auto parsed = parseNativeJson(text, why);
  if (!parsed) return NativeDecodeError{NativeDecodeError::Kind::corruptedData, {}, std::move(why)};
  payload_codec::Decoder d;
  Header h;
  if (!parsed->is_object()) {
    d.unexpected(*parsed, "an object");
    return std::move(*d.error);
  }
  const Json& o = *parsed;
  using payload_codec::decodeField;
  bool ok = decodeField(o, "kind", h.kind, d) && decodeField(o, "topic", h.topic, d) &&
            decodeField(o, "key", h.key, d) && decodeField(o, "signal", h.signal, d) && decodeField(o, "id", h.id, d) &&
            decodeField(o, "error", h.error, d) && decodeField(o, "phase", h.phase, d) &&
            decodeField(o, "empty", h.empty, d) && decodeField(o, "ahead", h.ahead, d) &&
            decodeInteger(o, "presentation", h.presentation, d);
  if (!ok) return std::move(*d.error);
  return h;
}

NativeValue parsedOrNull(std::string_view bytes) {
  auto value = NativeValue::json(bytes);
  return value ? std::move(*value) : NativeValue();
}

}  // namespace

NativeQueryError NativeQueryError::from(const NativeBridgeError& error) {
  if (error.kind() == NativeBridgeError::Kind::closed) return {Kind::closed, {}};
  return {Kind::failed, error.description()};
}

std::string NativeQueryError::description() const {
  if (kind == Kind::closed) return NativeBridgeError::closed().description();
  if (kind == Kind::cancelled && message.empty()) return "The operation was cancelled.";
  return message;
}

std::shared_ptr<NativeBridge> NativeBridge::make(NativeScope scope, Emit emit, dispatch::MainQueue& queue) {
  return std::shared_ptr<NativeBridge>(new NativeBridge(std::move(scope), std::move(emit), queue));
}

NativeBridge::NativeBridge(NativeScope scope, Emit emit, dispatch::MainQueue& queue)
    : scope_(std::move(scope)), emit_(std::move(emit)), queue_(queue) {}

// ---- the writer -----------------------------------------------------------

void NativeBridge::send(NativeObject message) {
  if (closed_) return;
  auto kindMember = message.find("kind");
  std::string kind = kindMember == message.end() ? "" : kindMember->second.string().value_or("");
  auto text = NativeValue(std::move(message)).encoded();
  if (!text) {
    // A message that cannot be written is reported rather than lost without
    // a trace; the report itself is escaped text and always encodes.
    NativeObject report{
        {"kind", "log"},
        {"message", "Dropped a \"" + logging::escape(kind) +
                        "\" message that cannot be written as JSON: " + logging::escape(text.error().message)}};
    text = NativeValue(std::move(report)).encoded();
    if (!text) return;
  }
  if (!emit_) return;
  auto emit = emit_;  // the host may close the bridge from inside the call
  emit(*text);
}

// ---- subscriptions ---------------------------------------------------------

dispatch::Cancellable NativeBridge::subscribe(std::string_view topic, std::string_view key,
                                              std::function<void(const NativeValue&)> receive) {
  return subscribeBytes(topic, key,
                        [receive = std::move(receive)](const Bytes& bytes) { receive(parsedOrNull(bytes)); });
}

dispatch::Cancellable NativeBridge::subscribeBytes(std::string_view topic, std::string_view key,
                                                   std::function<void(const Bytes&)> subscriber) {
  std::string subscriptionKey = std::string(topic) + ":" + std::string(key);
  auto id = nextRegistration_++;
  bool first = subscriptions_.find(subscriptionKey) == subscriptions_.end();
  auto& entry = subscriptions_[subscriptionKey];
  if (first) {
    entry.topic = std::string(topic);
    entry.key = std::string(key);
  }
  entry.subscribers.emplace(id, subscriber);
  if (first) {
    ahead_.erase(subscriptionKey);
    send({{"kind", "state"}, {"action", "subscribe"}, {"topic", topic}, {"key", key}});
  }
  if (auto cached = snapshots_.find(subscriptionKey); cached != snapshots_.end()) {
    Bytes bytes = cached->second;
    try {
      subscriber(bytes);
    } catch (...) {
      // Refused (its text, under a per-user process limit): no handle will
      // reach the caller to end this subscription, so it ends here.
      release(subscriptionKey, id);
      throw;
    }
  } else if (presenting_ && !empty_.count(subscriptionKey)) {
    awaited_.insert(subscriptionKey);
  }

  std::weak_ptr<NativeBridge> weak = weak_from_this();
  return dispatch::Cancellable([weak, subscriptionKey, id] {
    if (auto self = weak.lock()) self->release(subscriptionKey, id);
  });
}

void NativeBridge::release(const std::string& subscriptionKey, std::uint64_t id) {
  auto it = subscriptions_.find(subscriptionKey);
  if (it == subscriptions_.end()) return;
  it->second.subscribers.erase(id);
  if (!it->second.subscribers.empty()) return;
  std::string topic = std::move(it->second.topic);
  std::string key = std::move(it->second.key);
  subscriptions_.erase(it);
  forget(subscriptionKey, topic, key);
}

void NativeBridge::forget(const std::string& subscriptionKey, const std::string& topic, const std::string& key) {
  snapshots_.erase(subscriptionKey);
  empty_.erase(subscriptionKey);
  send({{"kind", "state"}, {"action", "unsubscribe"}, {"topic", topic}, {"key", key}});
  if (awaited_.erase(subscriptionKey)) settleCheck();
}

// ---- signals, commands, log lines ---------------------------------------

dispatch::Cancellable NativeBridge::observeSignal(std::string_view topic, std::string_view name,
                                                  std::optional<std::string> signalKey,
                                                  std::function<void(const NativeValue&)> receive) {
  std::string signalName = std::string(topic) + "." + std::string(name);
  auto id = nextRegistration_++;
  if (signalObservers_.find(signalName) == signalObservers_.end()) {
    send({{"kind", "observe"}, {"action", "subscribe"}, {"signal", signalName}});
  }
  signalObservers_[signalName].emplace(id, std::move(receive));
  if (signalKey && ++signalKeys_[*signalKey] == 1) {
    send({{"kind", "signal"}, {"action", "subscribe"}, {"key", *signalKey}});
  }

  std::weak_ptr<NativeBridge> weak = weak_from_this();
  return dispatch::Cancellable([weak, signalName, id, signalKey] {
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->signalObservers_.find(signalName); it != self->signalObservers_.end()) {
      it->second.erase(id);
      if (it->second.empty()) {
        self->signalObservers_.erase(it);
        self->send({{"kind", "observe"}, {"action", "unsubscribe"}, {"signal", signalName}});
      }
    }
    if (signalKey) {
      auto count = self->signalKeys_[*signalKey] - 1;
      if (count == 0) {
        self->signalKeys_.erase(*signalKey);
        self->send({{"kind", "signal"}, {"action", "unsubscribe"}, {"key", *signalKey}});
      } else {
        self->signalKeys_[*signalKey] = count;
      }
    }
  });
}

void NativeBridge::command(std::string_view domain, std::string_view action, NativeObject payload) {
  send({{"kind", "command"},
        {"command", NativeObject{{"domain", domain}, {"action", action}, {"payload", std::move(payload)}}}});
}

void NativeBridge::log(std::string_view message) { send({{"kind", "log"}, {"message", message}}); }

// ---- typed reads ------------------------------------------------------------

bool NativeBridge::hasPhase(const Bytes& bytes, const std::string& phase) {
  auto value = NativeValue::json(bytes);
  return value && (*value)["phase"].string() == phase;
}

void NativeBridge::reportMismatch(std::string_view source, std::string_view typeName, const NativeDecodeError& error) {
  std::string reason;
  switch (error.kind) {
    case NativeDecodeError::Kind::missingMember: reason = "lacks " + error.pathText(); break;
    case NativeDecodeError::Kind::unexpectedValue:
    case NativeDecodeError::Kind::corruptedData: reason = "has an unexpected value at " + error.pathText(); break;
  }
  log(std::string(source) + " does not match " + std::string(typeName) + ": it " + reason);
}

// ---- queries and images -----------------------------------------------------

void NativeBridge::query(std::string_view domain, std::string_view action, NativeObject payload,
                         std::function<void(NativeQueryResult<NativeValue>)> done, std::shared_ptr<NativeTask> task) {
  runQuery(
      domain, action, std::move(payload),
      [done = std::move(done)](NativeQueryResult<Bytes> answer) {
        if (!answer) return done(std::move(answer).error());
        auto value = NativeValue::json(*answer);
        if (!value) return done(NativeQueryError{NativeQueryError::Kind::invalidJson, value.error().message});
        done(std::move(*value));
      },
      std::move(task));
}

void NativeBridge::runQuery(std::string_view domain, std::string_view action, NativeObject payload,
                            std::function<void(NativeQueryResult<Bytes>)> done, std::shared_ptr<NativeTask> task) {
  if (closed_) return done(NativeQueryError{NativeQueryError::Kind::closed, {}});
  std::string id = ids::random_uuid();
  if (task && task->isCancelled()) return done(NativeQueryError{NativeQueryError::Kind::cancelled, {}});

  WaitingQuery waiting{std::move(done), task, 0};
  if (task) {
    // The task may be cancelled on any thread; the waiting entry is only
    // touched on the main queue.
    std::weak_ptr<NativeBridge> weak = weak_from_this();
    dispatch::MainQueue* queue = &queue_;
    waiting.cancelHandler = task->onCancel([weak, queue, id] {
      queue->post([weak, id] {
        if (auto self = weak.lock()) self->cancelQuery(id);
      });
    });
  }
  pendingQueries_.emplace(id, std::move(waiting));
  send({{"kind", "query"},
        {"id", id},
        {"query", NativeObject{{"domain", domain}, {"action", action}, {"payload", std::move(payload)}}}});
}

void NativeBridge::finishQuery(const std::string& id, WaitingQuery waiting, NativeQueryResult<Bytes> outcome) {
  if (waiting.task) waiting.task->removeHandler(waiting.cancelHandler);
  // The caller resumes in a later turn; only then is its answer taken, and
  // a ready held back for it may follow.
  queue_.post([self = shared_from_this(), id, done = std::move(waiting.done), outcome = std::move(outcome)] {
    if (self->unread_.erase(id)) self->settleCheck();
    done(outcome);
  });
}

void NativeBridge::cancelQuery(const std::string& id) {
  auto it = pendingQueries_.find(id);
  if (it == pendingQueries_.end()) return;
  auto waiting = std::move(it->second);
  pendingQueries_.erase(it);
  finishQuery(id, std::move(waiting), NativeQueryError{NativeQueryError::Kind::cancelled, {}});
}

void NativeBridge::image(std::string_view url, std::function<void(std::optional<Bytes>)> done,
                         std::shared_ptr<NativeTask> task) {
  if (closed_ || (task && task->isCancelled())) return done(std::nullopt);
  std::string id = ids::random_uuid();
  WaitingImage waiting{std::move(done), task, 0};
  if (task) {
    std::weak_ptr<NativeBridge> weak = weak_from_this();
    dispatch::MainQueue* queue = &queue_;
    waiting.cancelHandler = task->onCancel([weak, queue, id] {
      queue->post([weak, id] {
        if (auto self = weak.lock()) self->cancelImage(id);
      });
    });
  }
  pendingImages_.emplace(id, std::move(waiting));
  send({{"kind", "image"}, {"id", id}, {"url", url}});
}

void NativeBridge::finishImage(WaitingImage waiting, std::optional<Bytes> bytes) {
  if (waiting.task) waiting.task->removeHandler(waiting.cancelHandler);
  queue_.post([done = std::move(waiting.done), bytes = std::move(bytes)] { done(bytes); });
}

void NativeBridge::cancelImage(const std::string& id) {
  auto it = pendingImages_.find(id);
  if (it == pendingImages_.end()) return;
  auto waiting = std::move(it->second);
  pendingImages_.erase(it);
  finishImage(std::move(waiting), std::nullopt);
  send({{"kind", "image"}, {"id", id}});
}

// ---- inbound ------------------------------------------------------------------

common::Result<void, NativeDecodeError> NativeBridge::receive(std::string_view headerText,
                                                              std::optional<std::string_view> body) {
  if (closed_) return {};
  auto decoded = decodeHeader(headerText);
  if (!decoded) return std::move(decoded).error();
  const Header& h = *decoded;

  if (h.kind == "state") {
    if (h.topic && h.key) receiveState(*h.topic, *h.key, h.empty.value_or(false), h.ahead.value_or(false), body);
  } else if (h.kind == "presentation") {
    if (h.presentation) presentation_ = *h.presentation;
  } else if (h.kind == "settle") {
    readyOwed_ = true;
    settleCheck();
  } else if (h.kind == "signal") {
    auto it = h.signal ? signalObservers_.find(*h.signal) : signalObservers_.end();
    if (it != signalObservers_.end()) {
      NativeValue value = parsedOrNull(body.value_or(kNullBody));
      std::vector<std::function<void(const NativeValue&)>> observers;
      for (const auto& [id, observer] : it->second) observers.push_back(observer);
      for (const auto& observer : observers) observer(value);
    }
  } else if (h.kind == "query") {
    ++answersReceived_;
    if (!h.id) return {};
    auto it = pendingQueries_.find(*h.id);
    if (it == pendingQueries_.end()) return {};
    auto waiting = std::move(it->second);
    pendingQueries_.erase(it);
    if (readyOwed_) unread_.insert(*h.id);
    if (h.error) {
      finishQuery(*h.id, std::move(waiting), NativeQueryError{NativeQueryError::Kind::failed, *h.error});
    } else {
      finishQuery(*h.id, std::move(waiting), Bytes(body.value_or(kNullBody)));
    }
  } else if (h.kind == "image") {
    if (!h.id) return {};
    auto it = pendingImages_.find(*h.id);
    if (it == pendingImages_.end()) return {};
    auto waiting = std::move(it->second);
    pendingImages_.erase(it);
    finishImage(std::move(waiting), body ? std::optional<Bytes>(Bytes(*body)) : std::nullopt);
  } else if (h.kind == "transition") {
    if (h.phase && onTransition) {
      auto handler = onTransition;
      handler(*h.phase);
    }
  }
  return {};
}

void NativeBridge::receiveState(const std::string& topic, const std::string& key, bool emptyMark, bool ahead,
                                std::optional<std::string_view> body) {
  ++answersReceived_;
  std::string subscriptionKey = topic + ":" + key;
  bool subscribed = subscriptions_.count(subscriptionKey) > 0;
  if (ahead && !subscribed) ahead_[subscriptionKey] = {topic, key};
  if (!subscribed && !ahead_.count(subscriptionKey)) return;

  if (emptyMark) {
    empty_.insert(subscriptionKey);
  } else {
    Bytes bytes(body.value_or(kNullBody));
    empty_.erase(subscriptionKey);
    auto cached = snapshots_.find(subscriptionKey);
    if (cached == snapshots_.end() || cached->second != bytes) {
      std::optional<Bytes> before;
      if (cached != snapshots_.end()) before = cached->second;
      snapshots_[subscriptionKey] = bytes;
      std::vector<std::function<void(const Bytes&)>> subscribers;
      if (auto it = subscriptions_.find(subscriptionKey); it != subscriptions_.end()) {
        for (const auto& [id, subscriber] : it->second.subscribers) subscribers.push_back(subscriber);
      }
      try {
        for (const auto& subscriber : subscribers) subscriber(bytes);
      } catch (...) {
        // A subscriber refused the state (its text, under a per-user process
        // limit): the state is answered, so the presentation still settles,
        // but not kept, so that the host's next sending of the same state
        // reaches every subscriber again rather than being taken for old.
        if (before && !closed_) {
          snapshots_[subscriptionKey] = std::move(*before);
        } else {
          snapshots_.erase(subscriptionKey);
        }
        awaited_.erase(subscriptionKey);
        settleCheck();
        throw;
      }
    }
  }
  awaited_.erase(subscriptionKey);
  settleCheck();
}

// ---- the ready handshake -----------------------------------------------------

void NativeBridge::beginPresentation() {
  presenting_ = true;
  readyOwed_ = true;
  awaited_.clear();
}

void NativeBridge::endPresentation() {
  presenting_ = false;
  // States the host sent ahead that this presentation did not take up.
  auto unused = std::exchange(ahead_, {});
  for (const auto& [subscriptionKey, topicAndKey] : unused) {
    forget(subscriptionKey, topicAndKey.first, topicAndKey.second);
  }
  if (awaited_.empty() && unread_.empty()) {
    if (readyOwed_) sendReady();
  } else {
    settleCheck();
  }
}

void NativeBridge::cancelPresentation() {
  presenting_ = false;
  readyOwed_ = false;
  awaited_.clear();
  unread_.clear();
}

void NativeBridge::settleCheck() {
  if (!readyOwed_ || presenting_ || !awaited_.empty() || !unread_.empty()) return;
  auto token = ++settling_;
  std::weak_ptr<NativeBridge> weak = weak_from_this();
  dispatch::MainQueue* queue = &queue_;
  // Two turns: behind whatever the main thread already had queued, so that
  // what the surface does with the answers has happened before "ready".
  queue_.post([weak, queue, token] {
    queue->post([weak, token] {
      auto self = weak.lock();
      if (!self) return;
      if (self->readyOwed_ && self->settling_ == token && self->awaited_.empty() && self->unread_.empty()) {
        self->sendReady();
      }
    });
  });
}

void NativeBridge::sendReady() {
  readyOwed_ = false;
  send({{"kind", "ready"},
        {"presentation", static_cast<double>(presentation_)},
        {"answers", static_cast<double>(answersReceived_)}});
}

void NativeBridge::close() {
  if (closed_) return;
  closed_ = true;
  emit_ = nullptr;
  subscriptions_.clear();
  snapshots_.clear();
  empty_.clear();
  ahead_.clear();
  presenting_ = false;
  readyOwed_ = false;
  awaited_.clear();
  unread_.clear();
  signalObservers_.clear();
  auto queries = std::exchange(pendingQueries_, {});
  for (auto& [id, waiting] : queries) {
    finishQuery(id, std::move(waiting), NativeQueryError{NativeQueryError::Kind::closed, {}});
  }
  auto images = std::exchange(pendingImages_, {});
  for (auto& [id, waiting] : images) finishImage(std::move(waiting), std::nullopt);
}

// ---- reload state ---------------------------------------------------------------

NativeValue NativeBridge::reloadState() const {
  NativeObject states;
  for (const auto& [subscriptionKey, bytes] : snapshots_) {
    auto value = NativeValue::json(bytes);
    if (value) states.emplace(subscriptionKey, std::move(*value));
  }
  return NativeValue(NativeObject{{"states", std::move(states)}, {"queries", NativeObject{}}});
}

void NativeBridge::restoreReloadState(const NativeValue& state) {
  if (!state.object()) return;
  if (auto states = state["states"].object()) {
    std::map<std::string, Bytes> restored;
    for (const auto& [subscriptionKey, value] : *states) {
      if (auto text = value.encoded()) restored.emplace(subscriptionKey, std::move(*text));
    }
    snapshots_ = std::move(restored);
  }
  if (auto queries = state["queries"].object()) {
    std::map<std::string, Bytes> restored;
    for (const auto& [name, value] : *queries) {
      if (auto text = value.encoded()) restored.emplace(name, std::move(*text));
    }
    reloadedQueries_ = std::move(restored);
  }
}

}  // namespace tamsel_ui
