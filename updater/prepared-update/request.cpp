#include "updater/prepared-update/request.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

#include "common/file/file.hpp"
#include "common/json/reader.hpp"

namespace prepared_update {

namespace {

constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kValueNotFound = 4865;
constexpr std::int64_t kReadCorrupt = 4864;

Failure corrupt() { return foundation::Error(kCocoaDomain, kReadCorrupt); }
Failure not_found() { return foundation::Error(kCocoaDomain, kValueNotFound); }

// The member's value, or the decoder's "value not found" for a missing key
// or a null.
Result<const json::Value*> required(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return not_found();
  return v;
}

Status read_string(const json::Value& object, std::string_view key, std::string& out) {
  auto v = required(object, key);
  if (!v) return std::move(v).error();
  if (!(*v)->is_string()) return corrupt();
  out = (*v)->string;
  return {};
}

Result<json::Value> parse_object(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc || !doc->is_object()) return corrupt();
  return std::move(*doc);
}

}  // namespace

std::string failure_reason(const Failure& failure) {
  if (const auto* own = std::get_if<InstallError>(&failure)) return own->description;
  const auto& error = std::get<foundation::Error>(failure);
  return error.domain() + " " + std::to_string(error.code());
}

foundation::Error posix_error(int errnum) { return foundation::Error("NSPOSIXErrorDomain", errnum); }

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  errno = 0;
  auto bytes = file::read_bounded(path, limit);
  if (bytes) return std::move(*bytes);
  // The file manager's codes: no such file 260, no permission 257, else 256.
  int code = errno == ENOENT || errno == ENOTDIR ? 260 : errno == EACCES || errno == EPERM ? 257 : 256;
  return Failure{foundation::Error(kCocoaDomain, code)};
}

Result<Request> decode_request(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::move(object).error();
  Request request;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"installed", &request.installed},
                          {"source", &request.source},
                          {"version", &request.version}}) {
    if (auto s = read_string(*object, key, *out); !s) return std::move(s).error();
  }
  auto pid = required(*object, "parentPID");
  if (!pid) return std::move(pid).error();
  const json::Value& p = **pid;
  if (p.kind == json::Kind::UInt && p.uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    request.parentPID = static_cast<std::int32_t>(p.uint);
  } else if (p.kind == json::Kind::NegInt && p.sint >= std::numeric_limits<std::int32_t>::min()) {
    request.parentPID = static_cast<std::int32_t>(p.sint);
  } else if (p.kind == json::Kind::Float && std::trunc(p.number) == p.number &&
             p.number >= std::numeric_limits<std::int32_t>::min() &&
             p.number <= std::numeric_limits<std::int32_t>::max()) {
    request.parentPID = static_cast<std::int32_t>(p.number);
  } else {
    return corrupt();
  }
  for (auto [key, out] : {std::pair<const char*, std::string*>{"shipItCache", &request.shipItCache},
                          {"installMarker", &request.installMarker}}) {
    if (auto s = read_string(*object, key, *out); !s) return std::move(s).error();
  }
  if (const json::Value* slot = object->find("slot"); slot && !slot->is_null()) {
    if (!slot->is_string()) return corrupt();
    request.slot = slot->string;
  }
  return request;
}

Result<InstallMarker> decode_marker(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::move(object).error();
  InstallMarker marker;
  if (auto s = read_string(*object, "targetVersion", marker.targetVersion); !s) return std::move(s).error();
  auto started = required(*object, "startedAt");
  if (!started) return std::move(started).error();
  const json::Value& v = **started;
  if (v.kind == json::Kind::UInt) {
    marker.startedAt = static_cast<double>(v.uint);
  } else if (v.kind == json::Kind::NegInt) {
    marker.startedAt = static_cast<double>(v.sint);
  } else if (v.kind == json::Kind::Float) {
    marker.startedAt = v.number;
  } else {
    return corrupt();
  }
  return marker;
}

}  // namespace prepared_update
