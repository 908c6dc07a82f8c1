#include "meeting-reminder/src/mac/run.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "meeting-reminder/src/mac/cards.hpp"
#include "meeting-reminder/src/mac/keychain.hpp"
#include "meeting-reminder/src/socket.hpp"
#include "meeting-reminder/src/time.hpp"

namespace meeting_reminder::mac {

namespace {

std::optional<std::string> data_folder() {
  if (const char* dir = std::getenv("TAMSEL_MEETING_REMINDER_DIR"); dir && *dir) return std::string(dir);
  if (const char* home = std::getenv("HOME"); home && *home)
    return (std::filesystem::path(home) / "Library/Application Support/tamsel/meeting-reminder").string();
  return std::nullopt;
}

int errno_of(const std::system_error& e) { return e.code().value(); }

void start_poll(PollJob job, const std::shared_ptr<const UrlSession>& session, const std::shared_ptr<Inbox>& inbox) {
  try {
    std::thread([job, session, inbox] { http::poll(job, *session, *inbox); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the poll counts as failed, so the enrolment backs off
    // instead of waiting for a result that never comes.
    inbox->send(inbox::Polled{job.account, job.token.hash(), poll::Failed{}});
  }
}

}  // namespace

int run(const Options& options) {
  if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) {
    say("not started on the main thread");
    return 1;
  }
  auto folder = data_folder();
  if (!folder) {
    say("no home folder to keep the service's files in");
    return 1;
  }
  auto listener = socket::listen(*folder);
  if (!listener) {
    const auto os = listener.error().raw_os_error();
    if (os == EADDRINUSE) {
      say("already running");
      return 0;
    }
    say(os ? "socket not opened reason=" + std::string(common::os_error_kind(*os))
           : "socket not opened: " + common::chain_text(listener.error()));
    return 1;
  }

  auto secrets = std::make_shared<Keychain>(keychain_service_name(*folder));
  auto service = std::make_shared<Service>(
      Service::open(secrets, (std::filesystem::path(*folder) / "state.json").string(), options.now()));
  auto inbox = std::make_shared<Inbox>();
  std::thread([listener = *listener, inbox] { socket::serve(listener, *inbox); }).detach();
  auto session = std::make_shared<const UrlSession>(options.route);
  auto card_channel = std::make_shared<CardChannel>();

  try {
    std::thread([service, inbox, session, card_channel, now = options.now] {
      pthread_setname_np(pthread_self(), "service");
      service::Hands hands{
          .start_poll = [&](PollJob job) { start_poll(std::move(job), session, inbox); },
          .show = [&](const api::Meeting& meeting) { cards::show(*card_channel, meeting, say); },
          .now = now,
      };
      service::run(*service, *inbox, hands);
      card_channel->close();
      cards::wake();  // a main thread still waiting for its first card ends
    }).detach();
  } catch (const std::system_error& e) {
    say("not started reason=" + std::string(common::os_error_kind(errno_of(e))));
    return 1;
  }

  cards::run(*card_channel, inbox, options.now);
  return 0;
}

}  // namespace meeting_reminder::mac
