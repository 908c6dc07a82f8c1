#pragma once
// The registrable domain of a host name: its public suffix (the part under
// which anyone may register a name, such as "com", "co.uk" or "pages.dev")
// and the one label in front of it. Surfaces that draw a host name keep at
// least this much of it, so two hosts whose owners differ never draw alike.
//
// The suffixes come from the public suffix list Debian ships as data
// (package publicsuffix): normal rules, wildcards ("*.kawasaki.jp") and
// exceptions ("!city.kawasaki.jp"), from its ICANN and private sections
// both; a name no rule covers has its last label as its suffix.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace url {

class PublicSuffixList {
 public:
  // The rules of a list in the list's own format: one rule a line, up to
  // the first white space; "//" starts a comment line.
  static PublicSuffixList parse(std::string_view text);

  // The list at `path`, read with a bound of a few MiB; nothing when it
  // cannot be read or is larger.
  static std::optional<PublicSuffixList> read(const std::string& path);

  // How many of the last labels of `host` (lower case, without a final
  // dot) its public suffix holds: at least 1. Only as many labels as the
  // longest rule holds are looked at, so a text of any length costs about
  // its end.
  std::size_t suffix_labels(std::string_view host) const;

 private:
  std::size_t most_labels_ = 1;
  std::unordered_set<std::string> rules_;
  std::unordered_set<std::string> wildcards_;  // "x" for "*.x"
  std::unordered_set<std::string> exceptions_;
};

// /usr/share/publicsuffix/public_suffix_list.dat, read once on first use
// (from any thread); null when it could not be read.
const PublicSuffixList* system_public_suffixes();

// The end of `host` that is its registrable domain, by `list`, in the
// host's own case and with its final dot, if any. The host is kept whole
// when it is itself a public suffix, has a single label, or is an address
// (digits and dots, or a colon). Labels in their ASCII form ("xn--") are
// matched as written while the list holds Unicode ones, so a registrable
// domain led by such a label takes the label before it too.
// Without a list (null): the last three labels, or four when the next to
// last has at most three characters ("example.co.uk") -- a guess that keeps
// more than the registrable domain under most suffixes, not less.
std::string registrable_domain(std::string_view host, const PublicSuffixList* list);

// The same by the system's list.
std::string registrable_domain(std::string_view host);

}  // namespace url
