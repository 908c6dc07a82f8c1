#pragma once
// The one channel between a native surface and the host. The surface's views
// and feature states subscribe host state topics, observe host signals, send
// commands and queries, fetch images and write log lines through it; the host
// answers through `receive`. Each outbound message is one compact JSON object
// handed whole to the emit function.
//
// Everything runs on the main thread (the queue given at creation), except
// cancelling a NativeTask, which may happen anywhere and moves to the main
// queue before it touches the bridge.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "TamselUI/bridge/NativeValue.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace tamsel_ui {

// Why a query gave no answer.
struct NativeQueryError {
  enum class Kind {
    failed,       // the host answered with an error, or the answer did not fit
    closed,       // the bridge is or became closed
    cancelled,    // the waiting task was cancelled
    invalidJson,  // the answer body is not JSON
  };
  Kind kind = Kind::failed;
  std::string message;

  static NativeQueryError from(const NativeBridgeError& error);
  // The host error text, "This menu has closed.", and so on.
  std::string description() const;
};

template <typename T>
using NativeQueryResult = common::Result<T, NativeQueryError>;

class NativeBridge : public std::enable_shared_from_this<NativeBridge> {
 public:
  using Emit = std::function<void(const std::string&)>;
  using Bytes = std::string;

  // The bridge lives in a shared pointer: handles and posted tasks refer to
  // it weakly and do nothing once it is gone.
  static std::shared_ptr<NativeBridge> make(NativeScope scope, Emit emit,
                                            dispatch::MainQueue& queue = dispatch::MainQueue::main());
  NativeBridge(const NativeBridge&) = delete;
  NativeBridge& operator=(const NativeBridge&) = delete;

  const NativeScope& scope() const { return scope_; }
  // The main queue answers come back on; the feature models run their tasks
  // on it too.
  dispatch::MainQueue& queue() const { return queue_; }
  // Called with the phase of each inbound "transition" message.
  std::function<void(const std::string& phase)> onTransition;

  // ---- state subscriptions, signals, commands, log lines -----------------

  // The first subscriber of topic + ":" + key subscribes at the host; a
  // cached snapshot is handed over at once, inside this call. Each later
  // snapshot arrives parsed, or as null when it is not JSON.
  [[nodiscard]] dispatch::Cancellable subscribe(std::string_view topic, std::string_view key,
                                                std::function<void(const NativeValue&)> receive);

  // As above, each snapshot decoded as R: nothing for the null body, nothing
  // (silently) for an object whose "phase" is `closedPhase`, and nothing
  // after one "log" line for a snapshot that does not fit.
  template <typename R>
  [[nodiscard]] dispatch::Cancellable subscribe(std::string_view topic, std::string_view key,
                                                std::optional<std::string> closedPhase,
                                                std::function<void(std::optional<R>)> receive) {
    std::string source(topic);
    return subscribeBytes(topic, key,
                          [this, source, closedPhase = std::move(closedPhase), receive = std::move(receive)](
                              const Bytes& bytes) { receive(decodeStep<R>(bytes, source, closedPhase)); });
  }

  // Every observer of topic + "." + name gets every value of that signal.
  // Signal keys are counted across all names: one host "signal" subscription
  // per key, however many observers give it.
  [[nodiscard]] dispatch::Cancellable observeSignal(std::string_view topic, std::string_view name,
                                                    std::optional<std::string> signalKey,
                                                    std::function<void(const NativeValue&)> receive);

  void command(std::string_view domain, std::string_view action, NativeObject payload = {});
  void log(std::string_view message);

  // ---- queries and images -----------------------------------------------
  //
  // `done` is called exactly once: in a later turn of the main queue for an
  // answer, a cancellation, or a close while waiting; inside the call when
  // the bridge is already closed or `task` already cancelled (nothing is
  // sent then).

  void query(std::string_view domain, std::string_view action, NativeObject payload,
             std::function<void(NativeQueryResult<NativeValue>)> done, std::shared_ptr<NativeTask> task = nullptr);

  // The answer decoded as R; nothing for the null body; an answer that does
  // not fit is logged and fails with "Could not load this section.".
  template <typename R>
  void query(std::string_view domain, std::string_view action, NativeObject payload,
             std::function<void(NativeQueryResult<std::optional<R>>)> done,
             std::shared_ptr<NativeTask> task = nullptr) {
    std::string source = std::string(domain) + "." + std::string(action);
    // Weak: the waiting entry lives in this bridge, and whoever calls it back
    // holds the bridge already.
    std::weak_ptr<NativeBridge> weak = weak_from_this();
    runQuery(
        domain, action, std::move(payload),
        [weak, source, done = std::move(done)](NativeQueryResult<Bytes> answer) {
          if (!answer) return done(std::move(answer).error());
          if (*answer == kNullBody) return done(std::optional<R>());
          auto self = weak.lock();
          if (!self) return done(NativeQueryError{NativeQueryError::Kind::closed, {}});
          auto record = self->decodeStep<R>(*answer, source, std::nullopt);
          if (!record) return done(NativeQueryError{NativeQueryError::Kind::failed, kCouldNotLoad});
          done(std::move(record));
        },
        std::move(task));
  }

  // An answer kept from before the host reloaded, taken at most once.
  template <typename R>
  std::optional<R> reloadedQuery(std::string_view domain, std::string_view action) {
    std::string name = std::string(domain) + "." + std::string(action);
    auto it = reloadedQueries_.find(name);
    if (it == reloadedQueries_.end()) return std::nullopt;
    Bytes bytes = std::move(it->second);
    reloadedQueries_.erase(it);
    return decodeStep<R>(bytes, name, std::nullopt);
  }

  // The bytes behind a URL, or nothing; never fails. Cancelling a fetch that
  // is still waiting tells the host it is no longer wanted.
  void image(std::string_view url, std::function<void(std::optional<Bytes>)> done,
             std::shared_ptr<NativeTask> task = nullptr);

  // ---- inbound messages, presentations, reload state ---------------------

  // A header that is not a valid header fails with the decoding error and
  // changes nothing; unknown kinds and incomplete messages are ignored.
  common::Result<void, NativeDecodeError> receive(std::string_view header, std::optional<std::string_view> body);

  void beginPresentation();
  void endPresentation();
  void cancelPresentation();
  // Only the first call acts: pending queries fail with "This menu has
  // closed.", pending fetches end with nothing, and nothing is sent.
  void close();

  // {"states": {subscription key: snapshot}, "queries": {}}
  NativeValue reloadState() const;
  void restoreReloadState(const NativeValue& state);

  // The decoding step shared by every typed read; never fails.
  template <typename R>
  std::optional<R> decodeStep(const Bytes& bytes, std::string_view source,
                              const std::optional<std::string>& closedPhase) {
    if (bytes == kNullBody) return std::nullopt;
    auto record = decodePayloadText<R>(bytes);
    if (record) return std::move(*record);
    if (closedPhase && hasPhase(bytes, *closedPhase)) return std::nullopt;
    reportMismatch(source, NativePayloadName<R>::value, record.error());
    return std::nullopt;
  }

  static constexpr std::string_view kNullBody = "null";
  static constexpr const char* kCouldNotLoad = "Could not load this section.";

 private:
  NativeBridge(NativeScope scope, Emit emit, dispatch::MainQueue& queue);

  struct Subscription {
    std::string topic;
    std::string key;
    std::map<std::uint64_t, std::function<void(const Bytes&)>> subscribers;
  };
  struct WaitingQuery {
    std::function<void(NativeQueryResult<Bytes>)> done;
    std::shared_ptr<NativeTask> task;
    std::uint64_t cancelHandler = 0;
  };
  struct WaitingImage {
    std::function<void(std::optional<Bytes>)> done;
    std::shared_ptr<NativeTask> task;
    std::uint64_t cancelHandler = 0;
  };

  dispatch::Cancellable subscribeBytes(std::string_view topic, std::string_view key,
                                       std::function<void(const Bytes&)> subscriber);
  void runQuery(std::string_view domain, std::string_view action, NativeObject payload,
                std::function<void(NativeQueryResult<Bytes>)> done, std::shared_ptr<NativeTask> task);
  void finishQuery(const std::string& id, WaitingQuery waiting, NativeQueryResult<Bytes> outcome);
  void finishImage(WaitingImage waiting, std::optional<Bytes> bytes);
  void cancelQuery(const std::string& id);
  void cancelImage(const std::string& id);

  void send(NativeObject message);
  // Ends one subscriber's registration; the last one's ends the subscription.
  void release(const std::string& subscriptionKey, std::uint64_t id);
  void forget(const std::string& subscriptionKey, const std::string& topic, const std::string& key);
  void receiveState(const std::string& topic, const std::string& key, bool emptyMark, bool ahead,
                    std::optional<std::string_view> body);
  void settleCheck();
  void sendReady();

  static bool hasPhase(const Bytes& bytes, const std::string& phase);
  void reportMismatch(std::string_view source, std::string_view typeName, const NativeDecodeError& error);

  NativeScope scope_;
  Emit emit_;
  dispatch::MainQueue& queue_;

  std::map<std::string, Subscription> subscriptions_;
  std::map<std::string, Bytes> snapshots_;
  std::set<std::string> empty_;
  std::map<std::string, std::pair<std::string, std::string>> ahead_;
  std::int64_t presentation_ = 0;
  bool presenting_ = false;
  bool readyOwed_ = false;
  std::int64_t settling_ = 0;
  std::int64_t answersReceived_ = 0;
  std::set<std::string> unread_;
  std::set<std::string> awaited_;
  std::map<std::string, std::map<std::uint64_t, std::function<void(const NativeValue&)>>> signalObservers_;
  std::map<std::string, std::int64_t> signalKeys_;
  std::map<std::string, WaitingQuery> pendingQueries_;
  std::map<std::string, WaitingImage> pendingImages_;
  std::map<std::string, Bytes> reloadedQueries_;
  bool closed_ = false;

  std::uint64_t nextRegistration_ = 1;
};

}  // namespace tamsel_ui
