#include "platform/xpc/examiner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/json/reader.hpp"

namespace xpc {

namespace pi = platform::process_info;

namespace {

// Where an examiner finds its channel to the daemon, and its own program
// (which it runs as /proc/self/fd/4, and closes at once).
constexpr int kChannel = 3;
constexpr int kProgram = 4;

// A request is the peer's pid, with a pidfd on it beside.
constexpr std::size_t kMaxRequestBytes = 256;

std::string dumped(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string failure_answer(const std::string& why) { return dumped({{"error", why}}); }

std::string examination_answer(const Examination& found) {
  const pi::ExecutableIdentity& id = found.identity;
  nlohmann::ordered_json identity = {{"device", static_cast<std::uint64_t>(id.device)},
                                     {"inode", static_cast<std::uint64_t>(id.inode)},
                                     {"size", static_cast<std::int64_t>(id.size)},
                                     {"modified_ns", id.modified_ns},
                                     {"changed_ns", id.changed_ns}};
  return dumped({{"identity", identity}, {"accepted", found.accepted}, {"why", found.why}});
}

// The pid of a request, or 0.
pid_t requested_pid(std::string_view text) {
  auto request = json::parse_document(text, json::values_in_line(text.size()));
  if (!request || !request->is_object()) return 0;
  const json::Value* pid = request->find("pid");
  if (pid == nullptr || pid->kind != json::Kind::UInt || pid->uint == 0 || pid->uint > INT_MAX) return 0;
  return static_cast<pid_t>(pid->uint);
}

// Why the bytes this process reads of the peer's program may not be those
// the peer runs, or nothing. A FUSE server can tell its readers apart by
// pid (with direct I/O there is no page cache they share) and serve this
// examiner a signed program while the peer runs another build of the same
// size and identity; a mount of a namespace of the user's own is one no
// one here can vouch for. Whatever cannot be told refuses.
std::string unvouched(int fd) {
  auto mount = pi::file_mount(fd);
  if (!mount) return "its executable's mount cannot be told: " + common::chain_text(mount.error());
  switch (*mount) {
    case pi::FileMount::own: return "";
    case pi::FileMount::fuse: return "its executable lies on a FUSE file system";
    case pi::FileMount::foreign: return "its executable lies on a mount outside the daemon's mount namespace";
  }
  return "its executable's mount cannot be told";
}

// One request, answered. Everything of the peer's file is closed before the
// answer is made, so an examiner that answers holds nothing of it.
std::string examine_one(std::string_view request, file::UniqueFd pidfd, const ExecutableCheck& check) {
  pid_t pid = requested_pid(request);
  if (pid == 0 || !pidfd) return failure_answer("its examiner was sent a malformed request");
  // Alive, and the pid's: what is opened by the pid is that process's.
  auto token = pi::pidfd_audit_token(std::move(pidfd), pid);
  if (!token) return failure_answer("its process cannot be pinned: " + common::chain_text(token.error()));
  Examination found;
  {
    auto executable = pi::open_executable(*token);
    if (!executable)
      return failure_answer("its executable cannot be opened: " + common::chain_text(executable.error()));
    file::UniqueFd file(*executable);
    auto identity = pi::identity_of(file.get());
    if (!identity) {
      std::string why = common::chain_text(identity.error());
      file.reset();
      return failure_answer(why);
    }
    // Before a byte is read: what a FUSE server or a mount of another
    // namespace serves this examiner need not be what the peer runs.
    if (std::string why = unvouched(file.get()); !why.empty()) {
      file.reset();
      return failure_answer(why);
    }
    found.identity = *identity;
    found.accepted = check(*token, file.get(), found.identity, found.why);
  }
  if (found.accepted) found.why.clear();
  return examination_answer(found);
}

std::optional<std::int64_t> integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind == json::Kind::UInt && value->uint <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->uint);
  if (value->kind == json::Kind::NegInt) return value->sint;
  return std::nullopt;
}

std::optional<std::uint64_t> natural(const json::Value* value) {
  if (value == nullptr || value->kind != json::Kind::UInt) return std::nullopt;
  return value->uint;
}

// An examiner's answer: the examination, a failure to examine, or nothing
// when the answer is malformed.
std::optional<common::Result<Examination, ExamineFailure>> read_answer(std::string_view text) {
  auto answer = json::parse_document(text, json::values_in_line(text.size()));
  if (!answer || !answer->is_object()) return std::nullopt;
  if (const json::Value* error = answer->find("error")) {
    if (!error->is_string() || answer->members.size() != 1) return std::nullopt;
    return common::Result<Examination, ExamineFailure>(ExamineFailure{false, error->string});
  }
  const json::Value* identity = answer->find("identity");
  const json::Value* accepted = answer->find("accepted");
  const json::Value* why = answer->find("why");
  if (identity == nullptr || !identity->is_object() || accepted == nullptr || accepted->kind != json::Kind::Bool ||
      why == nullptr || !why->is_string())
    return std::nullopt;
  auto device = natural(identity->find("device"));
  auto inode = natural(identity->find("inode"));
  auto size = integer(identity->find("size"));
  auto modified = integer(identity->find("modified_ns"));
  auto changed = integer(identity->find("changed_ns"));
  if (!device || !inode || !size || !modified || !changed) return std::nullopt;
  Examination found;
  found.identity = {static_cast<dev_t>(*device), static_cast<ino_t>(*inode), static_cast<off_t>(*size), *modified,
                    *changed};
  found.accepted = accepted->boolean;
  found.why = why->string;
  return common::Result<Examination, ExamineFailure>(std::move(found));
}

}  // namespace

int serve_examinations(const ExecutableCheck& check) {
  ::close(kProgram);
  // The daemon gone, a send fails rather than ending this process unheard.
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    char request[kMaxRequestBytes];
    iovec part{request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(kChannel, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;  // the daemon closed the channel, or it broke
    file::UniqueFd pidfd;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      pidfd.reset(fd);
    }
    std::string answer =
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0
            ? failure_answer("its examiner was sent a malformed request")
            : examine_one(std::string_view(request, static_cast<std::size_t>(n)), std::move(pidfd), check);
    if (answer.size() > Examiners::kMaxAnswerBytes) answer = failure_answer("its examination's answer is too long");
    ssize_t sent;
    do { sent = ::send(kChannel, answer.data(), answer.size(), MSG_NOSIGNAL); } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(answer.size())) return 1;
  }
}

common::Result<std::shared_ptr<Examiners>> Examiners::start(int program, std::vector<std::string> arguments) {
  file::UniqueFd own(::fcntl(program, F_DUPFD_CLOEXEC, 0));
  if (!own) return common::os_error(errno).context("keeping the examiners' program");
  std::shared_ptr<Examiners> examiners(new Examiners(std::move(own), std::move(arguments)));
  std::optional<common::Error> failed;
  for (std::size_t i = 0; i < kKept; ++i) {
    auto examiner = examiners->launch();
    if (!examiner) {
      failed = std::move(examiner).error();
      continue;
    }
    examiner->kept = true;
    examiners->ready_.push_back(std::move(*examiner));
    ++examiners->kept_;
  }
  // Those that could not start now start when a check needs them.
  if (examiners->ready_.empty() && failed) return std::move(*failed).context("starting the examiners");
  return examiners;
}

Examiners::~Examiners() { stop(); }

void Examiners::stop() {
  std::vector<Examiner> ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending.swap(ready_);
    kept_ -= std::min(kept_, ending.size());
  }
  // Each ends at the end of its channel; one that does not is killed. None
  // holds anything of a peer's.
  for (auto& examiner : ending) examiner.channel.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& examiner : ending) {
    auto ended = examiner.child.wait_until(deadline);
    if (ended && *ended) continue;
    (void)examiner.child.kill(SIGKILL);
    (void)examiner.child.wait();
  }
}

std::size_t Examiners::ready() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

common::Result<Examiners::Examiner> Examiners::launch() const {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return common::os_error(errno).context("making an examiner's channel");
  file::UniqueFd ours(ends[0]), theirs(ends[1]);
  process::Command command;
  command.argv = {"/proc/self/fd/" + std::to_string(kProgram), std::string(kExamineArgument)};
  command.argv.insert(command.argv.end(), arguments_.begin(), arguments_.end());
  // Its errors go where the daemon's go.
  command.descriptors = {process::Descriptor::null(STDIN_FILENO), process::Descriptor::null(STDOUT_FILENO),
                         process::Descriptor::copy_of(STDERR_FILENO, STDERR_FILENO),
                         process::Descriptor::copy_of(kChannel, theirs.get()),
                         process::Descriptor::copy_of(kProgram, program_.get())};
  auto child = process::spawn(command);
  if (!child) return std::move(child).error().context("starting an examiner");
  return Examiner{std::move(*child), std::move(ours), false};
}

common::Result<Examiners::Examiner> Examiners::take() {
  bool kept;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      Examiner examiner = std::move(ready_.back());
      ready_.pop_back();
      return examiner;
    }
    kept = !stopping_ && kept_ < kKept;
    if (kept) ++kept_;
  }
  auto examiner = launch();
  if (!examiner) {
    if (kept) {
      std::lock_guard lock(mutex_);
      --kept_;
    }
    return std::move(examiner).error();
  }
  examiner->kept = kept;
  return examiner;
}

void Examiners::give_back(Examiner examiner) {
  if (examiner.kept) {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      ready_.push_back(std::move(examiner));
      return;
    }
    --kept_;
  }
  retire(std::move(examiner));
}

// One that is not kept, idle: it holds nothing of a peer's, so it ends at once.
void Examiners::retire(Examiner examiner) {
  examiner.channel.reset();
  (void)examiner.child.kill(SIGKILL);
  (void)examiner.child.wait();
}

void Examiners::write_off(Examiner examiner) {
  (void)examiner.child.kill(SIGKILL);
  examiner.channel.reset();
  if (examiner.kept) {
    bool replace;
    {
      std::lock_guard lock(mutex_);
      replace = !stopping_;
      if (!replace) --kept_;
    }
    // Its place goes to a new one, ready for the next check.
    if (replace) {
      auto next = launch();
      std::optional<Examiner> unneeded;
      {
        std::lock_guard lock(mutex_);
        if (next && !stopping_) {
          next->kept = true;
          ready_.push_back(std::move(*next));
        } else {
          --kept_;
          if (next) unneeded = std::move(*next);  // stopped meanwhile
        }
      }
      if (unneeded) retire(std::move(*unneeded));
    }
  }
  // The killed examiner may be in the kernel's uninterruptible wait on a
  // silent FUSE server: this thread, the check's, waits for it, not the daemon.
  (void)examiner.child.wait();
}

common::Result<Examination, ExamineFailure> Examiners::examine(pid_t pid, int pidfd,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::string request = dumped({{"pid", pid}});
  // A ready examiner that has ended meanwhile takes no request: a fresh one is tried once.
  for (int attempt = 0;; ++attempt) {
    auto taken = take();
    if (!taken) return ExamineFailure{false, "no examiner for it: " + common::chain_text(taken.error())};
    Examiner examiner = std::move(*taken);
    iovec part{request.data(), request.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
    ssize_t sent;
    do {
      sent = ::sendmsg(examiner.channel.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
      int cause = errno;
      write_off(std::move(examiner));
      if (attempt == 0) continue;
      return ExamineFailure{false, "its examiner took no request: " + common::os_error(cause).message()};
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{examiner.channel.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && left > 0) continue;
      if (ready <= 0) {
        int cause = errno;
        write_off(std::move(examiner));
        if (ready == 0) return ExamineFailure{true, ""};
        return ExamineFailure{false, "its examiner cannot be waited for: " + common::os_error(cause).message()};
      }
      std::string answer(kMaxAnswerBytes, '\0');
      ssize_t n = ::recv(examiner.channel.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        write_off(std::move(examiner));
        return ExamineFailure{false, "its examiner ended without an answer"};
      }
      std::optional<common::Result<Examination, ExamineFailure>> read;
      if (static_cast<std::size_t>(n) <= answer.size()) {
        answer.resize(static_cast<std::size_t>(n));
        read = read_answer(answer);
      }
      if (!read) {
        write_off(std::move(examiner));
        return ExamineFailure{false, "its examiner's answer is malformed"};
      }
      give_back(std::move(examiner));
      return std::move(*read);
    }
  }
}

}  // namespace xpc
