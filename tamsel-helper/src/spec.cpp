#include "tamsel-helper/src/spec.hpp"

#include "common/json/decode.hpp"

namespace tamsel_helper {
namespace {

using json::Presence;
using json::Record;
using json::Value;
namespace decode = json::decode;

json::Result<std::optional<std::string>> optional_string(const Value& v) {
  return decode::optional<std::string>(v, decode::string);
}

json::Result<std::optional<std::uint64_t>> optional_count(const Value& v) {
  return decode::optional<std::uint64_t>(v, decode::u64);
}

json::Result<std::optional<ProxyPorts>> optional_proxy_ports(const Value& v) {
  return decode::optional<ProxyPorts>(v, read_proxy_ports);
}

json::Result<WindowsSandboxLevel> read_level(const Value& v) {
  auto index = decode::unit_variant(v, {"legacy", "elevated", "mxc"});
  if (!index) return std::move(index).error();
  return static_cast<WindowsSandboxLevel>(*index);
}

// The six fields every record requires, in their order.
void leading_fields(Record& r, RunFields& f) {
  r.field("argv", Presence::Required, f.argv, decode::string_list)
      .field("cwd", Presence::Required, f.cwd, decode::string)
      .field("env", Presence::Required, f.env, decode::string_map)
      .field("policy", Presence::Required, f.policy, read_policy_spec)
      .field("network", Presence::Required, f.network, read_network_spec)
      .field("permissionProfile", Presence::Required, f.permission_profile, decode::string)
      .field("previousReadableRoots", Presence::Default, f.previous_readable_roots, decode::string_list)
      .field("previousWritableRoots", Presence::Default, f.previous_writable_roots, decode::string_list);
}

void directory_fields(Record& r, RunFields& f) {
  r.field("sandboxBinDir", Presence::Default, f.sandbox_bin_dir, optional_string)
      .field("pkgCacheDir", Presence::Default, f.pkg_cache_dir, optional_string)
      .field("bundledPythonPath", Presence::Default, f.bundled_python_path, optional_string);
}

Record oneshot_record(OneshotSpec& s) {
  Record r("struct OneshotSpec");
  leading_fields(r, s);
  r.field("timeoutMs", Presence::Option, s.timeout_ms, optional_count)
      .field("proxyPorts", Presence::Default, s.proxy_ports, optional_proxy_ports)
      .field("windowsSandboxLevel", Presence::Default, s.windows_sandbox_level, read_level);
  directory_fields(r, s);
  r.field("forwardStdin", Presence::Default, s.forward_stdin, decode::boolean);
  return r;
}

Record stream_record(StreamSpec& s) {
  Record r("struct StreamSpec");
  leading_fields(r, s);
  r.field("timeoutMs", Presence::Option, s.timeout_ms, optional_count)
      .field("pty", Presence::Default, s.pty, decode::boolean)
      .field("proxyPorts", Presence::Default, s.proxy_ports, optional_proxy_ports)
      .field("windowsSandboxLevel", Presence::Default, s.windows_sandbox_level, read_level);
  directory_fields(r, s);
  return r;
}

Record run_agent_record(RunAgentSpec& s) {
  Record r("struct RunAgentSpec");
  leading_fields(r, s);
  r.field("proxyPorts", Presence::Default, s.proxy_ports, optional_proxy_ports);
  directory_fields(r, s);
  r.field("allowUnixSockets", Presence::Default, s.allow_unix_sockets, decode::string_list)
      .field("windowsSandboxLevel", Presence::Default, s.windows_sandbox_level, read_level);
  return r;
}

json::Status read_record(const Record& r, const json::Reader::Tagged& t) {
  return t.positional ? r.read_elements(t.elements) : r.read_members(t.members);
}

// A tag read from an already parsed value: a variant name, or its index.
json::Result<std::size_t> network_kind(const Value& v) {
  static const std::vector<std::string_view> kinds = {"allow", "deny", "proxy", "allowList"};
  if (v.is_string()) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i] == v.string) return i;
    return json::unknown_variant(v.string, kinds);
  }
  if (v.kind == json::Kind::UInt) {
    if (v.uint < kinds.size()) return static_cast<std::size_t>(v.uint);
    return json::invalid_value(v, "variant index 0 <= i < 4");
  }
  return json::invalid_type(v, "variant identifier");
}

}  // namespace

json::Result<PolicySpec> read_policy_spec(const Value& v) {
  PolicySpec p;
  Record r("struct PolicySpec");
  r.field("readableRoots", Presence::Required, p.readable_roots, decode::string_list)
      .field("writableRoots", Presence::Required, p.writable_roots, decode::string_list)
      .field("deniedPaths", Presence::Default, p.denied_paths, decode::string_list)
      .field("denyReadPaths", Presence::Default, p.deny_read_paths, decode::string_list)
      .field("requiresExactReadIsolation", Presence::Default, p.requires_exact_read_isolation, decode::boolean);
  if (auto s = r.read(v); !s) return std::move(s).error();
  return p;
}

json::Result<ProxyPorts> read_proxy_ports(const Value& v) {
  ProxyPorts p;
  Record r("struct ProxyPorts");
  r.field("http", Presence::Required, p.http, decode::u16)
      .field("socks", Presence::Required, p.socks, decode::u16)
      .field("socksUdpRelay", Presence::Default, p.socks_udp_relay, decode::u16_list);
  if (auto s = r.read(v); !s) return std::move(s).error();
  return p;
}

json::Result<NetworkSpec> read_network_spec(const Value& v) {
  json::Reader::Tagged t;
  bool tagged = false;
  if (v.is_object()) {
    for (const auto& m : v.members) {
      if (m.key != "kind") {
        t.members.push_back(m);
        continue;
      }
      if (tagged) return json::duplicate_field("kind");
      auto kind = network_kind(m.value);
      if (!kind) return std::move(kind).error();
      t.variant = *kind;
      tagged = true;
    }
    if (!tagged) return json::missing_field("kind");
  } else if (v.is_array()) {
    if (v.items.empty()) return json::missing_field("kind");
    auto kind = network_kind(v.items.front());
    if (!kind) return std::move(kind).error();
    t.variant = *kind;
    t.positional = true;
    t.elements.assign(v.items.begin() + 1, v.items.end());
  } else {
    return json::invalid_type(v, "internally tagged enum NetworkSpec");
  }

  NetworkSpec spec;
  switch (t.variant) {
    case 0:
    case 1:
      // Unit variants take no fields; in a map the other keys are ignored.
      if (t.positional && !t.elements.empty())
        return json::invalid_length(t.elements.size(), json::elements_in_sequence(0));
      if (t.variant == 0)
        spec.value = NetworkSpec::Allow{};
      else
        spec.value = NetworkSpec::Deny{};
      break;
    case 2: {
      NetworkSpec::Proxy proxy;
      Record r("struct variant NetworkSpec::Proxy");
      r.field("ports", Presence::Required, proxy.ports, decode::u16_list);
      if (auto s = read_record(r, t); !s) return std::move(s).error();
      spec.value = std::move(proxy);
      break;
    }
    default: {
      NetworkSpec::AllowList list;
      Record r("struct variant NetworkSpec::AllowList");
      r.field("allow", Presence::Default, list.allow, decode::string_list)
          .field("deny", Presence::Default, list.deny, decode::string_list);
      if (auto s = read_record(r, t); !s) return std::move(s).error();
      spec.value = std::move(list);
      break;
    }
  }
  return spec;
}

json::Result<Spec> parse_spec(std::string_view line) {
  static const std::vector<std::string_view> modes = {"oneshot", "stream", "run-agent", "raw-stream"};
  json::Reader reader(line, json::values_in_line(line.size()));
  auto tagged = reader.read_internally_tagged("mode", modes, "internally tagged enum Spec");
  if (!tagged) return std::move(tagged).error();

  Spec spec;
  spec.mode = static_cast<Mode>(tagged->variant);
  json::Status read;
  switch (spec.mode) {
    case Mode::Oneshot: {
      OneshotSpec s;
      read = read_record(oneshot_record(s), *tagged);
      spec.run = std::move(s);
      break;
    }
    case Mode::Stream: {
      StreamSpec s;
      read = read_record(stream_record(s), *tagged);
      spec.run = std::move(s);
      break;
    }
    case Mode::RunAgent:
    case Mode::RawStream: {
      RunAgentSpec s;
      read = read_record(run_agent_record(s), *tagged);
      spec.run = std::move(s);
      break;
    }
  }
  if (!read) return std::move(read).error();
  if (auto end = reader.finish(); !end) return std::move(end).error();
  return spec;
}

}  // namespace tamsel_helper
