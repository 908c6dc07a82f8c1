// originprobe's module entry: `appTeamId` and `socketPeer`. The only file
// that knows Node-API. The walk reads peers' files, which a peer may keep
// from ever answering (its program on a FUSE mount of its own): it runs on
// a few threads of originprobe's own, never on node's worker pool, and an
// answer not ready within its bound is given as unreadable.

#include <napi.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "addons/originprobe/src/mac/platform_peer.hpp"
#include "addons/originprobe/src/peer.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "platform/process_info/process_info.hpp"

namespace {

using namespace originprobe;

Napi::Value AppTeamId(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), mac::own_team_id()); }

// Defined, never assigned (napi_support::define_data): nothing on
// Object.prototype runs or hides a property.
Napi::Object SignatureObject(Napi::Env env, const PeerSignature& signature) {
  return napi_support::data_object(env, {{"valid", Napi::Boolean::New(env, signature.valid)},
                                         {"adhoc", Napi::Boolean::New(env, signature.adhoc)},
                                         {"identifier", Napi::String::New(env, signature.identifier)},
                                         {"teamId", Napi::String::New(env, signature.team_id)},
                                         {"developer", Napi::String::New(env, signature.developer)},
                                         {"sameTeamAsApp", Napi::Boolean::New(env, signature.same_team_as_app)}});
}

Napi::Value ResultObject(Napi::Env env, const SocketPeerResult& result) {
  std::vector<napi_value> processes;
  for (const PeerProcess& process : result.processes) {
    Napi::Object entry = napi_support::data_object(
        env, {{"pid", Napi::Number::New(env, process.pid)}, {"path", Napi::String::New(env, process.path)}});
    if (process.signature) napi_support::define_data(entry, {{"signature", SignatureObject(env, *process.signature)}});
    processes.push_back(entry);
  }
  Napi::Object object = napi_support::data_object(
      env, {{"uid", Napi::Number::New(env, result.uid)}, {"processes", napi_support::data_array(env, processes)}});
  if (!result.foreign_namespace.empty())
    napi_support::define_data(object, {{"foreignNamespace", Napi::String::New(env, result.foreign_namespace)}});
  return object;
}

// How long an answer may take before it is given as unreadable.
constexpr std::chrono::seconds kAnswerBound{2};

#ifdef TAMSEL_TEST_BUILD
// Test builds only: while the file TAMSEL_TEST_HOLD_ANSWERS names exists
// (ten seconds at most), answers wait before they start, as on a peer's
// file that never answers; TAMSEL_TEST_ANSWER_BOUND (seconds) sets the
// bound, so a test can change the process table under an answer.
std::chrono::seconds answer_bound() {
  const char* bound = std::getenv("TAMSEL_TEST_ANSWER_BOUND");
  return bound != nullptr && *bound != '\0' ? std::chrono::seconds(std::atoi(bound)) : kAnswerBound;
}
void wait_while_held() {
  const char* file = std::getenv("TAMSEL_TEST_HOLD_ANSWERS");
  if (file == nullptr || *file == '\0') return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat info;
  while (::stat(file, &info) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#else
std::chrono::seconds answer_bound() { return kAnswerBound; }
void wait_while_held() {}
#endif
// Threads that work out answers; a peer whose files never answer holds one
// of them for good, and later answers wait behind the others.
constexpr int kAnswerThreads = 4;

// The answer threads and the one that keeps their bounds. Never destroyed:
// a thread stuck in a peer's file outlives every environment.
class Answers {
 public:
  static Answers& shared() {
    static Answers* answers = new Answers;
    return *answers;
  }

  // `work` on an answer thread; `late` on the bound's thread once `bound`
  // has passed (whichever comes first settles, the other does nothing).
  // Work still waiting at its bound is dropped with what it holds (the
  // peer's pidfd): while every thread is held, a peer asked about again
  // and again would otherwise keep a descriptor open for each time.
  //
  // False, and nothing kept, when no thread runs that could ever take the
  // job (a process limit refused every one so far): it would wait for good,
  // its promise with it, keeping the host's loop alive.
  bool post(std::function<void()> work, std::function<void()> late) {
    auto job = std::make_shared<Job>(Job{std::move(work), std::move(late)});
    std::unique_lock lock(mutex_);
    if (idle_ == 0 && threads_ < kAnswerThreads) start([this] { work_loop(); }, threads_);
    if (bound_threads_ == 0) start([this] { bound_loop(); }, bound_threads_);
    if (threads_ == 0 && bound_threads_ == 0) {
      lock.unlock();
      return false;  // `job` goes here, outside the lock, as everything it holds
    }
    waiting_.push_back(job);
    deadlines_.emplace(std::chrono::steady_clock::now() + answer_bound(), std::move(job));
    ready_.notify_all();
    return true;
  }

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> late;
  };

  bool start(std::function<void()> loop, int& count) {
    try {
      std::thread(std::move(loop)).detach();
      ++count;
      return true;
    } catch (const std::system_error&) {
      return false;  // the work waits for a running thread; its bound still holds where one runs
    }
  }

  void work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !waiting_.empty(); });
      --idle_;
      auto job = std::move(waiting_.front());
      waiting_.pop_front();
      auto work = std::move(job->work);
      job.reset();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  void bound_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (deadlines_.empty()) {
        ready_.wait(lock);
        continue;
      }
      auto first = deadlines_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        ready_.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      deadlines_.erase(first);
      std::erase(waiting_, job);
      auto late = std::move(job->late);
      auto work = std::move(job->work);
      job.reset();
      lock.unlock();
      late();
      late = nullptr;
      work = nullptr;  // freed outside the lock, as everything it holds
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> waiting_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Job>> deadlines_;
  int threads_ = 0;
  int idle_ = 0;
  int bound_threads_ = 0;
};

// Past the bound: the peer alone, its files unread (no path, a signature
// with empty strings and all flags false).
SocketPeerResult unreadable(const mac::AnsweredPeer& peer) {
  SocketPeerResult result;
  result.uid = peer.token.euid;
  result.processes.push_back(PeerProcess{peer.token.pid, "", PeerSignature{}});
  result.foreign_namespace = peer.foreign_namespace;
  return result;
}

Napi::Value SocketPeer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int fd = napi_support::to_int32(env, info[0]);
  auto token = platform::process_info::peer_audit_token(fd);
  if (!token) throw napi_support::coded_error(env, "The socket has no connected local peer.", "GenericFailure");
  mac::AnsweredPeer peer = mac::answered_peer(fd, *token);
  auto late = std::make_shared<napi_support::LatePromise>(env, "originprobe.socketPeer");
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto settle = [late, settled](SocketPeerResult result) {
    if (settled->exchange(true)) return;
    late->settle([result = std::move(result)](Napi::Env env, const napi_support::Deferred& deferred) {
      deferred.Resolve(ResultObject(env, result));
    });
  };
  bool posted = Answers::shared().post(
      [peer, settle] {
        wait_while_held();
        settle(mac::collect_answer(peer));
      },
      [peer, settle] { settle(unreadable(peer)); });
  if (!posted)
    late->reject_now(
        napi_support::coded_error(env, "No thread could be started to answer about the peer.", "GenericFailure")
            .Value());
  return late->promise();
}

// For the host's listening socket, before its clients can reach it: a
// descriptor a peer passed would otherwise wait beside its bytes, and the
// host's read or close of the connection, on this thread, would release it
// (a socket lingering as long as the peer likes, a FUSE file whose server
// never writes a dirty page back and holds the thread past SIGKILL).
Napi::Value RefusePassedDescriptors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int fd = napi_support::to_int32(env, info[0]);
  auto refused = mac::refuse_passed_descriptors(fd);
  if (!refused) throw napi_support::coded_error(env, "The descriptor is not a local socket.", "GenericFailure");
  return Napi::Boolean::New(env, *refused);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  napi_support::define_data(exports,
                            {{"appTeamId", napi_support::export_function(env, AppTeamId, "appTeamId")},
                             {"socketPeer", napi_support::export_function(env, SocketPeer, "socketPeer")},
                             {"refusePassedDescriptors",
                              napi_support::export_function(env, RefusePassedDescriptors, "refusePassedDescriptors")}});
  return exports;
}

}  // namespace

NAPI_SUPPORT_MODULE_V8(Init)
