// tamsel-meeting-reminder-loopback: the program as the tests run it. The
// product's domain is served by a loopback server that a test authority
// vouches for (TAMSEL_MEETING_REMINDER_TEST_PORT, _CA); with
// TAMSEL_MEETING_REMINDER_TEST_CONTROL it serves platform/ui's control
// channel at that path and runs on its test clock, each card's slot state
// added to the window dumps; with TAMSEL_MEETING_REMINDER_TEST_OPENS the
// system's opens are appended to that file, one URL a line, instead of run.
// Release builds have none of this.

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "meeting-reminder/src/mac/cards.hpp"
#include "meeting-reminder/src/mac/run.hpp"
#include "platform/ui/testing/control_channel.hpp"
#include "platform/workspace/open.hpp"

int main() {
  using namespace meeting_reminder;
  std::setlocale(LC_TIME, "");
  mac::Options options;
  const char* port = std::getenv("TAMSEL_MEETING_REMINDER_TEST_PORT");
  const char* ca = std::getenv("TAMSEL_MEETING_REMINDER_TEST_CA");
  if (port && ca) options.route = mac::LoopbackRoute{static_cast<unsigned>(std::atoi(port)), ca};

  if (const char* opens = std::getenv("TAMSEL_MEETING_REMINDER_TEST_OPENS"); opens && *opens) {
    workspace::replaceSystemOpener([file = std::string(opens)](const std::string& url) -> common::Status {
      std::ofstream out(file, std::ios::app);
      out << url << '\n';
      if (!out) return common::Error("not recorded");
      return common::Status::success();
    });
  }

  std::unique_ptr<ui::test_driver::ControlChannel> control;
  if (const char* path = std::getenv("TAMSEL_MEETING_REMINDER_TEST_CONTROL"); path && *path) {
    control = std::make_unique<ui::test_driver::ControlChannel>(path, [](const ui::Window& w, nlohmann::json& entry) {
      auto state = cards::slot_state(w);
      if (!state) return;
      entry["card"] = {{"slot", state->slot},
                       {"hover", cards::hit_name(state->hover)},
                       {"pressed", cards::hit_name(state->pressed)},
                       {"closing", state->closing},
                       {"swiping", state->swiping},
                       {"offset", state->offset},
                       {"image", {state->image_width, state->image_height}},
                       {"detail", state->detail}};
    });
    options.now = [channel = control.get()] { return channel->nowMs(); };
  }
  return mac::run(options);
}
