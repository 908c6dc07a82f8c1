#pragma once
// "state.json": the active enrolments (account → API origin text) and the
// reminders already shown (key → kept until). Written whole and atomically;
// tokens, pending enrolments, schedules and claims are never in it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/error/error.hpp"

namespace meeting_reminder::saved {

struct Saved {
  std::map<std::string, std::string> enrolled;
  std::map<std::string, std::int64_t> shown;
};

// The file is ours: read without following a final link, and only when it
// is a regular file of at most this size.
inline constexpr std::size_t kMaxStateFile = 1 << 20;

// A missing or malformed file is an empty `Saved`. One that is there but
// cannot be read (a link, a FIFO, a device, larger than `kMaxStateFile`, no
// permission) fails with the errno that says why; the caller reports it and
// starts empty.
common::Result<Saved, int> load(const std::string& path);

// Through a file of a new unique name "<path without extension>.partial.XXXXXX"
// beside it, flushed, then renamed; the failure is the errno of the step that
// failed, and the temporary file is then gone. What is written always loads:
// never more than `kMaxStateFile`, every enrolment, and of the reminders
// shown as many as fit, those kept longest first (EFBIG when the enrolments
// alone would not fit).
common::Result<void, int> save(const std::string& path, const Saved& saved);

// Removes the temporary files that saves killed before their rename left
// beside `path`: regular files of exactly that name pattern, nothing else.
// Called before the first save of a process that alone serves the folder.
void remove_leftovers(const std::string& path);

}  // namespace meeting_reminder::saved
