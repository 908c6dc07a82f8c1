#pragma once
// A compiled Seatbelt profile and the decision it gives for one operation.
//
// Semantics, as the profiles built here rely on them:
// - `(deny default)` / `(allow default)` gives the answer when no rule matches;
// - a rule names one or more operations and zero or more filters; it matches
//   when one of its operations covers the query and any one of its filters
//   matches (no filter: always);
// - the last matching rule wins, so a later deny carves out of an earlier
//   allow and a later allow reopens an earlier deny;
// - an operation ending in "*" covers every operation with that prefix
//   (file-read* covers file-read-data and file-read-metadata), and `default`
//   covers everything.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace re2 {
class RE2;
}

namespace sbpl {

enum class Decision { Allow, Deny };

enum class VnodeType { Directory, RegularFile, Symlink, CharacterDevice, BlockDevice, Fifo, Socket };

struct Query {
  std::string operation;
  // What the operation is applied to:
  // - a path for file-* operations, and for network operations on unix sockets;
  // - "tcp:HOST:PORT" or "udp:HOST:PORT" for network operations on IP;
  // - "DOMAIN" or "DOMAIN:PROTOCOL" (AF_UNIX, AF_SYSTEM:2) for system-socket;
  // - "same-sandbox" or "other" for signal and process-info;
  // - the name looked up or touched for everything else (sysctl, mach, ipc, iokit).
  std::string target;
  // For a path target; when absent the file at the path is examined with lstat.
  std::optional<VnodeType> vnode_type;
};

// A regular expression that was checked when the profile compiled and is
// built the first time it is matched: a profile is compiled on every
// sandbox's start, and most of its patterns are never asked about. Patterns
// whose program could grow past the engine's memory limit (counted
// repetitions, Unicode classes, long texts) are also built once when the
// profile compiles, so that every failure still shows there.
class LazyRegex {
 public:
  explicit LazyRegex(std::string pattern);
  ~LazyRegex();
  const re2::RE2& get() const;

 private:
  std::string pattern_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<re2::RE2> re_;
};

// A compiled filter. Arguments are resolved to text at compile time, so the
// sandbox stand-in can read a rule's paths and ports back out of it.
struct Filter {
  enum class Kind {
    Literal,
    Subpath,
    Regex,
    PathAncestors,
    VnodeType,
    Extension,
    RequireAll,
    RequireAny,
    RequireNot,
    Target,
    NameEquals,
    NamePrefix,
    NameRegex,
    Number,
    SocketDomain,
    SocketProtocol,
    Network,
  };
  Kind kind;
  std::string text;
  std::shared_ptr<const LazyRegex> regex;
  std::optional<VnodeType> vnode;
  std::vector<std::shared_ptr<const Filter>> children;
  // Network: the address family ("unix-socket", "tcp", "udp", "ip") and,
  // for IP, host and port ("*" for any).
  std::string family, host, port;
  // The text came from a parameter (`(param "NAME")`): a place the caller
  // named, rather than one of the profile's own system paths.
  bool named = false;
};

struct Rule {
  Decision decision;
  std::vector<std::string> operations;
  std::vector<std::shared_ptr<const Filter>> filters;
  std::size_t line;
};

class Profile {
 public:
  // Compiles the profile text with the -D definitions; an undefined
  // parameter, an unknown operation or filter, or a bad regex is an error.
  static common::Result<Profile> compile(std::string_view text, const std::map<std::string, std::string>& params);

  Decision decide(const Query& query) const;
  Decision decide(std::string_view operation, std::string_view target) const {
    return decide(Query{std::string(operation), std::string(target), std::nullopt});
  }

  // The line of the rule that decided, or nothing when the default did.
  std::optional<std::size_t> deciding_line(const Query& query) const;

  const std::vector<Rule>& rules() const { return rules_; }
  // The answer when no rule matches: `(allow default)` or `(deny default)`.
  Decision default_decision() const { return default_; }

 private:
  const Rule* deciding_rule(const Query& query) const;
  Decision default_ = Decision::Deny;
  std::vector<Rule> rules_;
};

// "/a//b/./c/" -> "/a/b/c": the lexical form every path rule is decided on.
std::string normal_path(std::string_view path);

// Whether an operation named in a rule (`default`, `file-read*`, ...) covers
// the operation asked about.
bool operation_covers(std::string_view rule_op, std::string_view query_op);

// The pieces of a sandbox-exec argument list: -p PROFILE, -DNAME=VALUE..., --, command.
struct SandboxExecArgs {
  std::string profile;
  std::map<std::string, std::string> params;
  std::vector<std::string> command;
};
common::Result<SandboxExecArgs> parse_sandbox_exec_args(const std::vector<std::string>& args);

}  // namespace sbpl
