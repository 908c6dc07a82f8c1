#pragma once
// The registrable domain of a host name: its public suffix (the part under
// which anyone may register a name, such as "com", "co.uk" or "pages.dev")
// and the one label in front of it. Surfaces that draw a host name keep at
// least this much of it, so two hosts whose owners differ never draw alike.
//
// The suffixes are looked up by libpsl in the public suffix list Debian
// ships (package publicsuffix): normal rules, wildcards ("*.kawasaki.jp")
// and exceptions ("!city.kawasaki.jp"), from its ICANN and private sections
// both; a name no rule covers has its last label as its suffix. A host is
// matched in either form of an internationalised name, as written
// ("bø.telemark.no") or in its ASCII form ("xn--b-5ga.telemark.no"): both
// give the same answer, as libpsl holds each rule in both forms.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct psl_ctx_st;

namespace url {

class PublicSuffixList {
 public:
  // The rules of a list in the list's own format: one rule a line, up to
  // the first white space; "//" starts a comment line. Rules are matched
  // without regard to ASCII case.
  static PublicSuffixList parse(std::string_view text);

  // The list at `path`, in that format, read with a bound of a few MiB;
  // nothing when it cannot be read or is larger.
  static std::optional<PublicSuffixList> read(const std::string& path);

  // How many of the last labels of `host` (without a final dot, in either
  // case) its public suffix holds: at least 1, and every label when the
  // host is itself a suffix. Only the last 127 labels (the most a name
  // holds) are handed to the lookup, so a text of any number of labels
  // costs about its end.
  std::size_t suffix_labels(std::string_view host) const;

 private:
  explicit PublicSuffixList(std::shared_ptr<const psl_ctx_st> context);
  std::shared_ptr<const psl_ctx_st> context_;  // null: no rule but "*"

  friend const PublicSuffixList* system_public_suffixes();
};

// The system's list, as libpsl finds it on first use (from any thread):
// /usr/share/publicsuffix's when that is newer than the copy built into
// libpsl, else that copy; null when neither can be had.
const PublicSuffixList* system_public_suffixes();

// The end of `host` that is its registrable domain, by `list`, in the
// host's own case and with its final dot, if any. The host is kept whole
// when it is itself a public suffix, has a single label, or is an address
// (digits and dots, or a colon).
// Without a list (null): the last three labels, or four when the next to
// last has at most three characters ("example.co.uk") -- a guess that keeps
// more than the registrable domain under most suffixes, not less.
std::string registrable_domain(std::string_view host, const PublicSuffixList* list);

// The same by the system's list.
std::string registrable_domain(std::string_view host);

// The ASCII form of one label of an internationalised name, "xn--" and the
// label's code points in Punycode (RFC 3492), as they are: no case mapping
// or normalisation. Its cost grows with the label's length times the number
// of distinct code points in it, so callers hand it labels of a legal
// length only.
std::string ascii_label(std::u32string_view label);

}  // namespace url
