#include "platform/seatbelt/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "platform/seatbelt/sexpr.hpp"

namespace sbpl {

namespace {

using FilterPtr = std::shared_ptr<const Filter>;

constexpr std::array kOperations = {
    "default",
    "process-exec",
    "process-exec*",
    "process-fork",
    "process*",
    "signal",
    "process-info*",
    "process-info-pidinfo",
    "process-info-setcontrol",
    "file*",
    "file-read*",
    "file-read-data",
    "file-read-metadata",
    "file-read-xattr",
    "file-write*",
    "file-write-data",
    "file-write-unlink",
    "file-write-create",
    "file-write-mode",
    "file-write-owner",
    "file-write-times",
    "file-write-xattr",
    "file-write-flags",
    "file-ioctl",
    "file-test-existence",
    "file-map-executable",
    "file-link",
    "file-clone",
    "file-revoke",
    "sysctl*",
    "sysctl-read",
    "sysctl-write",
    "iokit-open",
    "iokit*",
    "mach-lookup",
    "mach*",
    "ipc-posix-sem",
    "ipc-posix-shm*",
    "ipc-posix-shm-read*",
    "ipc-posix-shm-read-data",
    "ipc-posix-shm-read-metadata",
    "ipc-posix-shm-write*",
    "ipc-posix-shm-write-create",
    "ipc-posix-shm-write-data",
    "ipc-posix-shm-write-unlink",
    "pseudo-tty",
    "system-socket",
    "network*",
    "network-outbound",
    "network-inbound",
    "network-bind",
    "user-preference-read",
    "user-preference*",
    "system-mac-syscall",
    "system-fsctl",
    "system*",
};

bool known_operation(std::string_view op) {
  return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
}

std::optional<VnodeType> vnode_from_name(std::string_view name) {
  if (name == "DIRECTORY") return VnodeType::Directory;
  if (name == "REGULAR-FILE") return VnodeType::RegularFile;
  if (name == "SYMLINK") return VnodeType::Symlink;
  if (name == "CHARACTER-DEVICE") return VnodeType::CharacterDevice;
  if (name == "BLOCK-DEVICE") return VnodeType::BlockDevice;
  if (name == "FIFO") return VnodeType::Fifo;
  if (name == "SOCKET") return VnodeType::Socket;
  return std::nullopt;
}

std::optional<VnodeType> vnode_of(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return VnodeType::Directory;
  if (S_ISREG(st.st_mode)) return VnodeType::RegularFile;
  if (S_ISLNK(st.st_mode)) return VnodeType::Symlink;
  if (S_ISCHR(st.st_mode)) return VnodeType::CharacterDevice;
  if (S_ISBLK(st.st_mode)) return VnodeType::BlockDevice;
  if (S_ISFIFO(st.st_mode)) return VnodeType::Fifo;
  return VnodeType::Socket;
}

bool is_path(std::string_view target) { return !target.empty() && target[0] == '/'; }

bool subpath_matches(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

struct EvalContext {
  const Query& query;
  std::string path;  // normalised, when the target is a path
  mutable std::optional<std::optional<VnodeType>> vnode;

  std::optional<VnodeType> vnode_type() const {
    if (!vnode) vnode = query.vnode_type ? query.vnode_type : vnode_of(path);
    return *vnode;
  }
};

bool matches(const Filter& f, const EvalContext& ctx);

bool any_matches(const std::vector<FilterPtr>& filters, const EvalContext& ctx) {
  return std::any_of(filters.begin(), filters.end(), [&](const FilterPtr& f) { return matches(*f, ctx); });
}

bool matches(const Filter& f, const EvalContext& ctx) {
  const std::string& target = ctx.query.target;
  const bool path = is_path(target);
  switch (f.kind) {
    case Filter::Kind::Literal: return path && ctx.path == normal_path(f.text);
    case Filter::Kind::Subpath: return path && subpath_matches(ctx.path, normal_path(f.text));
    case Filter::Kind::Regex: return path && RE2::PartialMatch(ctx.path, f.regex->get());
    case Filter::Kind::PathAncestors: return path && subpath_matches(normal_path(f.text), ctx.path);
    case Filter::Kind::VnodeType: return path && ctx.vnode_type() == f.vnode;
    case Filter::Kind::Extension: return false;  // no sandbox extensions are ever issued here
    case Filter::Kind::RequireAll:
      return std::all_of(f.children.begin(), f.children.end(), [&](const FilterPtr& c) { return matches(*c, ctx); });
    case Filter::Kind::RequireAny: return any_matches(f.children, ctx);
    case Filter::Kind::RequireNot: return !matches(*f.children.front(), ctx);
    case Filter::Kind::Target:
    case Filter::Kind::NameEquals:
    case Filter::Kind::Number: return target == f.text;
    case Filter::Kind::NamePrefix: return target.compare(0, f.text.size(), f.text) == 0;
    case Filter::Kind::NameRegex: return RE2::PartialMatch(target, f.regex->get());
    case Filter::Kind::SocketDomain: return target == f.text || target.compare(0, f.text.size() + 1, f.text + ":") == 0;
    case Filter::Kind::SocketProtocol: {
      auto colon = target.rfind(':');
      return colon != std::string::npos && target.substr(colon + 1) == f.text;
    }
    case Filter::Kind::Network: {
      if (f.family == "unix-socket") {
        if (!path) return false;
        return f.children.empty() || matches(*f.children.front(), ctx);
      }
      // tcp:HOST:PORT / udp:HOST:PORT
      auto first = target.find(':');
      auto last = target.rfind(':');
      if (first == std::string::npos || first == last) return false;
      std::string proto = target.substr(0, first);
      std::string host = target.substr(first + 1, last - first - 1);
      std::string port = target.substr(last + 1);
      if (f.family != "ip" && f.family != proto) return false;
      if (f.host != "*" && f.host != host) return false;
      return f.port == "*" || f.port == port;
    }
  }
  return false;
}

class Compiler {
 public:
  explicit Compiler(const std::map<std::string, std::string>& params) : params_(params) {}

  common::Status compile(std::string_view text, std::vector<Rule>& rules, Decision& def) {
    auto doc = read_all(text);
    if (!doc) return std::move(doc).error();
    bool versioned = false;
    for (const Node& form : doc->forms()) {
      if (form.kind != Node::Kind::List || form.items.empty() || form.items[0].kind != Node::Kind::Symbol) {
        return error(form, "expected a rule form");
      }
      std::string_view head = form.items[0].text;
      if (head == "version") {
        if (form.items.size() != 2 || form.items[1].text != "1") return error(form, "only (version 1) is supported");
        versioned = true;
        continue;
      }
      if (head != "allow" && head != "deny") return error(form, fmt::format("unknown form '{}'", head));
      Rule rule{head == "allow" ? Decision::Allow : Decision::Deny, {}, {}, form.line};
      std::size_t i = 1;
      for (; i < form.items.size() && form.items[i].kind == Node::Kind::Symbol; ++i) {
        std::string_view op = form.items[i].text;
        if (!known_operation(op)) return error(form.items[i], fmt::format("unknown operation '{}'", op));
        rule.operations.emplace_back(op);
      }
      if (rule.operations.empty()) return error(form, "a rule needs an operation");
      for (; i < form.items.size(); ++i) {
        auto filter = compile_filter(form.items[i]);
        if (!filter) return std::move(filter).error();
        rule.filters.push_back(std::move(filter).value());
      }
      if (rule.operations.size() == 1 && rule.operations[0] == "default" && rule.filters.empty()) {
        def = rule.decision;
        continue;
      }
      rules.push_back(std::move(rule));
    }
    if (!versioned) return common::Error("profile has no (version 1)");
    return {};
  }

 private:
  static common::Error error(const Node& at, std::string what) {
    return common::Error(fmt::format("line {}: {}", at.line, what));
  }

  // A filter argument as text: a string, a regex literal, a symbol or number,
  // or (param "NAME") looked up in the definitions.
  common::Result<std::string> argument(const Node& node) {
    if (node.kind != Node::Kind::List) return std::string(node.text);
    if (node.items.size() == 2 && node.items[0].kind == Node::Kind::Symbol && node.items[0].text == "param" &&
        node.items[1].kind == Node::Kind::String) {
      auto it = params_.find(std::string(node.items[1].text));
      if (it == params_.end()) return error(node, fmt::format("undefined parameter \"{}\"", node.items[1].text));
      return it->second;
    }
    return error(node, "expected a string, a symbol or (param \"NAME\")");
  }

  // Checked by the engine's parser (what the regex is built from, with the
  // same options); built at once, to be checked, only where building could
  // still fail after the parser has accepted it.
  common::Result<std::shared_ptr<const LazyRegex>> regex(const Node& at, const std::string& pattern) {
    auto lazy = std::make_shared<LazyRegex>(pattern);
    if (may_outgrow_memory(pattern)) {
      RE2 re(pattern, RE2::Quiet);
      if (!re.ok()) return error(at, fmt::format("bad regex \"{}\": {}", pattern, re.error()));
      return std::shared_ptr<const LazyRegex>(std::move(lazy));
    }
    std::string why;
    if (checker_.Add(pattern, &why) < 0) return error(at, fmt::format("bad regex \"{}\": {}", pattern, why));
    return std::shared_ptr<const LazyRegex>(std::move(lazy));
  }

  // Without counted repetitions or Unicode classes, and short, a pattern's
  // program stays a small multiple of its length: far below the limit.
  static bool may_outgrow_memory(std::string_view pattern) {
    return pattern.size() > 1024 || pattern.find('{') != std::string_view::npos ||
           pattern.find("\\p") != std::string_view::npos || pattern.find("\\P") != std::string_view::npos;
  }

  common::Result<FilterPtr> compile_filter(const Node& node) {
    if (node.kind != Node::Kind::List || node.items.empty() || node.items[0].kind != Node::Kind::Symbol) {
      return error(node, "expected a filter");
    }
    std::string_view name = node.items[0].text;
    auto f = std::make_shared<Filter>();
    auto one_argument = [&]() -> common::Result<std::string> {
      if (node.items.size() != 2) return error(node, fmt::format("'{}' takes one argument", name));
      return argument(node.items[1]);
    };
    auto children = [&](std::size_t from) -> common::Status {
      for (std::size_t i = from; i < node.items.size(); ++i) {
        auto child = compile_filter(node.items[i]);
        if (!child) return std::move(child).error();
        f->children.push_back(std::move(child).value());
      }
      return {};
    };

    static const std::map<std::string_view, Filter::Kind> kTextFilters = {
        {"literal", Filter::Kind::Literal},
        {"path", Filter::Kind::Literal},
        {"subpath", Filter::Kind::Subpath},
        {"path-ancestors", Filter::Kind::PathAncestors},
        {"target", Filter::Kind::Target},
        {"sysctl-name", Filter::Kind::NameEquals},
        {"global-name", Filter::Kind::NameEquals},
        {"local-name", Filter::Kind::NameEquals},
        {"iokit-registry-entry-class", Filter::Kind::NameEquals},
        {"ipc-posix-name", Filter::Kind::NameEquals},
        {"mac-policy-name", Filter::Kind::NameEquals},
        {"fsctl-command", Filter::Kind::NameEquals},
        {"mac-syscall-number", Filter::Kind::Number},
        {"sysctl-name-prefix", Filter::Kind::NamePrefix},
        {"ipc-posix-name-prefix", Filter::Kind::NamePrefix},
        {"socket-domain", Filter::Kind::SocketDomain},
        {"socket-protocol", Filter::Kind::SocketProtocol},
        {"extension", Filter::Kind::Extension},
    };
    static const std::map<std::string_view, Filter::Kind> kRegexFilters = {
        {"regex", Filter::Kind::Regex},
        {"sysctl-name-regex", Filter::Kind::NameRegex},
        {"ipc-posix-name-regex", Filter::Kind::NameRegex},
    };

    if (auto it = kTextFilters.find(name); it != kTextFilters.end()) {
      auto text = one_argument();
      if (!text) return std::move(text).error();
      f->kind = it->second;
      f->text = std::move(text).value();
      f->named = node.items[1].kind == Node::Kind::List;
    } else if (auto rit = kRegexFilters.find(name); rit != kRegexFilters.end()) {
      auto text = one_argument();
      if (!text) return std::move(text).error();
      auto re = regex(node, *text);
      if (!re) return std::move(re).error();
      f->kind = rit->second;
      f->text = std::move(text).value();
      f->regex = std::move(re).value();
    } else if (name == "vnode-type") {
      auto text = one_argument();
      if (!text) return std::move(text).error();
      f->kind = Filter::Kind::VnodeType;
      f->vnode = vnode_from_name(*text);
      if (!f->vnode) return error(node, fmt::format("unknown vnode type '{}'", *text));
    } else if (name == "require-all" || name == "require-any") {
      f->kind = name == "require-all" ? Filter::Kind::RequireAll : Filter::Kind::RequireAny;
      if (auto status = children(1); !status) return std::move(status).error();
    } else if (name == "require-not") {
      if (node.items.size() != 2) return error(node, "'require-not' takes one filter");
      f->kind = Filter::Kind::RequireNot;
      if (auto status = children(1); !status) return std::move(status).error();
    } else if (name == "local" || name == "remote") {
      if (node.items.size() < 2 || node.items[1].kind != Node::Kind::Symbol) {
        return error(node, fmt::format("'{}' needs an address family", name));
      }
      f->kind = Filter::Kind::Network;
      f->family = node.items[1].text;
      if (f->family == "unix-socket") {
        if (node.items.size() > 3) return error(node, "a unix-socket address takes at most one path filter");
        if (auto status = children(2); !status) return std::move(status).error();
      } else if (f->family == "tcp" || f->family == "udp" || f->family == "ip") {
        if (node.items.size() != 3) return error(node, "an IP address filter takes one \"host:port\"");
        auto address = argument(node.items[2]);
        if (!address) return std::move(address).error();
        auto colon = address->rfind(':');
        if (colon == std::string::npos) return error(node, fmt::format("bad address \"{}\"", *address));
        f->host = address->substr(0, colon);
        f->port = address->substr(colon + 1);
        if (f->host != "*" && f->host != "localhost") {
          return error(node, fmt::format("address host must be \"*\" or \"localhost\", not \"{}\"", f->host));
        }
      } else {
        return error(node, fmt::format("unknown address family '{}'", f->family));
      }
    } else {
      return error(node, fmt::format("unknown filter '{}'", name));
    }
    return FilterPtr(std::move(f));
  }

  const std::map<std::string, std::string>& params_;
  RE2::Set checker_{RE2::Quiet, RE2::UNANCHORED};
};

}  // namespace

// "/a//b/./c/" -> "/a/b/c": the kernel hands Seatbelt resolved paths; the
// stand-in works on the lexical form of what it is asked about.
std::string normal_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    i = end + 1;
  }
  std::string out;
  for (auto p : parts) out += "/" + std::string(p);
  return out.empty() ? "/" : out;
}

LazyRegex::LazyRegex(std::string pattern) : pattern_(std::move(pattern)) {}
LazyRegex::~LazyRegex() = default;

const RE2& LazyRegex::get() const {
  std::call_once(built_, [this] {
    re_ = std::make_unique<RE2>(pattern_, RE2::Quiet);
    // Parsed when the profile compiled and too small to outgrow the memory
    // limit: cannot fail. Were it to, no answer given here could be trusted.
    if (!re_->ok()) std::abort();
  });
  return *re_;
}

common::Result<Profile> Profile::compile(std::string_view text, const std::map<std::string, std::string>& params) {
  Profile profile;
  std::vector<Rule> rules;
  Decision def = Decision::Deny;
  Compiler compiler(params);
  auto done = compiler.compile(text, rules, def);
  if (!done) return std::move(done).error();
  profile.rules_ = std::move(rules);
  profile.default_ = def;
  return profile;
}

bool operation_covers(std::string_view rule_op, std::string_view query_op) {
  if (rule_op == "default" || rule_op == query_op) return true;
  if (!rule_op.empty() && rule_op.back() == '*') {
    std::string_view prefix = rule_op.substr(0, rule_op.size() - 1);
    return query_op.substr(0, prefix.size()) == prefix;
  }
  return false;
}

const Rule* Profile::deciding_rule(const Query& query) const {
  EvalContext ctx{query, is_path(query.target) ? normal_path(query.target) : std::string(), std::nullopt};
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    bool covers = std::any_of(it->operations.begin(), it->operations.end(),
                              [&](const std::string& op) { return operation_covers(op, query.operation); });
    if (!covers) continue;
    if (it->filters.empty() || any_matches(it->filters, ctx)) return &*it;
  }
  return nullptr;
}

Decision Profile::decide(const Query& query) const {
  const Rule* rule = deciding_rule(query);
  return rule ? rule->decision : default_;
}

std::optional<std::size_t> Profile::deciding_line(const Query& query) const {
  const Rule* rule = deciding_rule(query);
  if (!rule) return std::nullopt;
  return rule->line;
}

common::Result<SandboxExecArgs> parse_sandbox_exec_args(const std::vector<std::string>& args) {
  SandboxExecArgs out;
  bool have_profile = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-p") {
      if (i + 1 >= args.size()) return common::Error("-p needs a profile");
      out.profile = args[++i];
      have_profile = true;
    } else if (a.rfind("-D", 0) == 0) {
      std::string definition = a.substr(2);
      if (definition.empty() && i + 1 < args.size()) definition = args[++i];
      auto eq = definition.find('=');
      if (eq == std::string::npos || eq == 0) return common::Error(fmt::format("bad definition \"{}\"", a));
      out.params[definition.substr(0, eq)] = definition.substr(eq + 1);
    } else {
      // sandbox-exec takes the command right after its options, with or without "--".
      break;
    }
  }
  if (!have_profile) return common::Error("no profile given with -p");
  out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace sbpl
