// originprobe's module entry: `appTeamId` and `socketPeer`. The only file
// that knows Node-API; the walk runs on node's worker pool.

#include <napi.h>

#include "addons/originprobe/src/mac/platform_peer.hpp"
#include "addons/originprobe/src/peer.hpp"
#include "common/napi/binding.hpp"
#include "platform/process_info/process_info.hpp"

namespace {

using namespace originprobe;

Napi::Value AppTeamId(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), mac::own_team_id()); }

Napi::Object SignatureObject(Napi::Env env, const PeerSignature& signature) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("valid", signature.valid);
  object.Set("adhoc", signature.adhoc);
  object.Set("identifier", signature.identifier);
  object.Set("teamId", signature.team_id);
  object.Set("developer", signature.developer);
  object.Set("sameTeamAsApp", signature.same_team_as_app);
  return object;
}

Napi::Value ResultObject(Napi::Env env, const SocketPeerResult& result) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("uid", Napi::Number::New(env, result.uid));
  Napi::Array processes = Napi::Array::New(env, result.processes.size());
  for (std::size_t i = 0; i < result.processes.size(); ++i) {
    const PeerProcess& process = result.processes[i];
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("pid", Napi::Number::New(env, process.pid));
    entry.Set("path", process.path);
    if (process.signature) entry.Set("signature", SignatureObject(env, *process.signature));
    processes.Set(static_cast<uint32_t>(i), entry);
  }
  object.Set("processes", processes);
  if (!result.foreign_namespace.empty()) object.Set("foreignNamespace", result.foreign_namespace);
  return object;
}

Napi::Value SocketPeer(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int fd = napi_support::to_int32(env, info[0]);
  auto token = platform::process_info::peer_audit_token(fd);
  if (!token) throw napi_support::coded_error(env, "The socket has no connected local peer.", "GenericFailure");
  mac::AnsweredPeer peer = mac::answered_peer(fd, *token);
  return napi_support::queue_promise_work<SocketPeerResult>(
      env, "originprobe.socketPeer", [peer] { return mac::collect_answer(peer); }, ResultObject);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("appTeamId", napi_support::export_function(env, AppTeamId, "appTeamId"));
  exports.Set("socketPeer", napi_support::export_function(env, SocketPeer, "socketPeer"));
  return exports;
}

}  // namespace

NODE_API_MODULE(originprobe, Init)
