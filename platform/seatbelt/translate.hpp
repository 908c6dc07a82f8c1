#pragma once
// The policy half of the Linux sandbox: reads a compiled profile rule by rule
// and says what the kernel mechanisms must enforce. Rules with no Linux
// meaning (Mach services, sysctls, IOKit, preferences, ...) are kept aside so
// that they can be listed, never silently dropped from a report.

#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/seatbelt/confine.hpp"
#include "platform/seatbelt/profile.hpp"

namespace seatbelt {

struct Translation {
  ConfinementPlan plan;
  std::vector<std::string> not_enforced;  // one line per rule or filter that has no Linux counterpart
};

// Fails when the profile asks for something the mechanisms cannot give
// without confining less than asked (a deny-read pattern whose matches cannot
// be listed, for one).
common::Result<Translation> translate(const sbpl::Profile& profile, UserLinks links = UserLinks::FollowedAsPlanned);

// The supervisor's questions, answered by the compiled profile: a creation,
// removal or unix-socket path is allowed when the profile allows it; an
// existing file reached through a watched call is refused only when a rule
// denies it by name (the rest Landlock has decided, with the devices and
// system paths this platform adds). Nothing at or below one of the plan's
// read-only entries of writable roots is made, removed or written, whatever
// other writable root the profile lets contain it, unless a writable root
// lies deeper inside that entry still (the most specific place decides, as
// the mounts do). Nothing that already exists is given a name at or above
// such an entry: a folder of the command's making moved there would bring
// its own `.git` (or read-only file) into place. No `.git` (any case) or
// `HEAD` is made in a root the plan keeps free of new repositories, and no
// link there leads into /proc, to a place where the command may make a
// repository (a writable place that keeps none, /tmp, /var/tmp, /dev/shm,
// /run/lock),
// or to a folder above one.
class ProfileCallPolicy : public CallPolicy {
 public:
  ProfileCallPolicy(const sbpl::Profile& profile, const ConfinementPlan& plan);
  bool may_create(const std::string& path, FileType type) const override;
  bool may_remove(const std::string& path, FileType type) const override;
  bool may_bring_in(const std::string& path) const override;
  bool may_use_existing(const std::string& path, bool read, bool write) const override;
  bool may_connect(const std::string& path) const override;
  bool may_bind(const std::string& path) const override;
  bool judges_links(const std::string& path) const override;
  bool may_lead_to(const std::string& place) const override;

 private:
  bool read_only(const std::string& path) const;
  bool makes_repository(const std::string& path) const;
  bool in_repository_free_root(const std::string& path) const;

  const sbpl::Profile& profile_;
  std::vector<std::string> read_only_;
  std::vector<std::string> writable_;
  std::vector<std::string> repository_free_;
  // Where the command may make a repository of its own.
  std::vector<std::string> repository_places_;
};

}  // namespace seatbelt
