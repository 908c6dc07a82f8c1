#include "common/url/public_suffix.hpp"

#include <libpsl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/file/file.hpp"

namespace url {

namespace {

// The list is about 250 KB; a file many times larger is not the list.
constexpr std::size_t kListLimit = 4 * 1024 * 1024;

// A name holds at most 127 labels (253 characters); no rule holds more.
constexpr std::size_t kMostLabels = 127;

bool is_address(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A label as written, its ASCII letters lowered. A NUL would end the text
// the lookup reads; in its place stands a byte no rule holds, so the label
// still counts, and a wildcard still covers it.
std::string plain_form(std::string_view label) {
  std::string out(label);
  for (char& c : out) c = c == '\0' ? '\x01' : ascii_lower(c);
  return out;
}

// The form libpsl matches a name written in Unicode in: lower case, NFKC.
// A label that the normalisation would split (a full-width or other
// compatibility dot) stays as written: the host's labels must stay the
// ones counted.
std::string lookup_form(const std::string& plain) {
  if (std::all_of(plain.begin(), plain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return plain;
  char* lower = nullptr;
  if (psl_str_to_utf8lower(plain.c_str(), "utf-8", nullptr, &lower) != PSL_SUCCESS || !lower) return plain;
  std::string out(lower);
  psl_free_string(lower);
  return out.find('.') == std::string::npos ? out : plain;
}

}  // namespace

PublicSuffixList::PublicSuffixList(std::shared_ptr<const psl_ctx_st> context) : context_(std::move(context)) {}

PublicSuffixList PublicSuffixList::parse(std::string_view text) {
  // libpsl takes rules as written; the list's are lower case, and a rule
  // written otherwise still means its lower-case name.
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  if (lowered.empty()) return PublicSuffixList(nullptr);
  FILE* stream = fmemopen(lowered.data(), lowered.size(), "r");
  if (!stream) return PublicSuffixList(nullptr);
  psl_ctx_t* context = psl_load_fp(stream);
  std::fclose(stream);
  return PublicSuffixList(
      std::shared_ptr<const psl_ctx_st>(context, [](const psl_ctx_st* c) { psl_free(const_cast<psl_ctx_st*>(c)); }));
}

std::optional<PublicSuffixList> PublicSuffixList::read(const std::string& path) {
  auto text = file::read_bounded(path, kListLimit);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::size_t PublicSuffixList::suffix_labels(std::string_view host) const {
  // The tail of `host` a name can hold, split into its labels, the last first.
  std::vector<std::string_view> labels;
  std::size_t end = host.size();
  std::size_t dot;
  do {
    dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    const std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    labels.push_back(host.substr(start, end - start));
    end = dot;
  } while (dot != std::string_view::npos && labels.size() < kMostLabels);
  const std::size_t all =
      labels.size() + (dot == std::string_view::npos ? 0 : 1 + std::count(host.begin(), host.begin() + dot, '.'));
  if (!context_) return 1;

  // The name as written and in the form libpsl matches Unicode in: the
  // suffix is the longer that either gives.
  std::string plain, normal;
  for (std::size_t i = labels.size(); i-- > 0;) {
    const std::string label = plain_form(labels[i]);
    plain += label;
    normal += lookup_form(label);
    if (i > 0) {
      plain += '.';
      normal += '.';
    }
  }
  auto count = [&](const std::string& name) {
    const char* suffix = psl_unregistrable_domain(context_.get(), name.c_str());
    if (!suffix || suffix < name.c_str() || suffix > name.c_str() + name.size()) return labels.size();
    return static_cast<std::size_t>(1 + std::count(suffix, name.c_str() + name.size(), '.'));
  };
  std::size_t suffix = count(plain);
  if (normal != plain) suffix = std::max(suffix, count(normal));
  // A suffix as long as the tail may reach further than the tail: the
  // host is taken as a suffix whole.
  return suffix >= labels.size() ? all : std::max<std::size_t>(suffix, 1);
}

const PublicSuffixList* system_public_suffixes() {
  // Never freed: a thread may still look a host up while the process exits.
  static const PublicSuffixList* const list = []() -> const PublicSuffixList* {
    if (psl_ctx_t* latest = psl_latest(nullptr))
      return new PublicSuffixList(std::shared_ptr<const psl_ctx_st>(latest, [](const psl_ctx_st*) {}));
    if (const psl_ctx_t* builtin = psl_builtin())
      return new PublicSuffixList(std::shared_ptr<const psl_ctx_st>(builtin, [](const psl_ctx_st*) {}));
    return nullptr;
  }();
  return list;
}

std::string registrable_domain(std::string_view host, const PublicSuffixList* list) {
  if (is_address(host)) return std::string(host);
  std::size_t end = host.size();
  while (end > 0 && host[end - 1] == '.') --end;  // a fully qualified name's root
  const std::string_view name = host.substr(0, end);
  std::vector<std::size_t> starts;  // of each label
  for (std::size_t from = 0;;) {
    starts.push_back(from);
    const std::size_t dot = name.find('.', from);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  const std::size_t n = starts.size();
  std::size_t kept;  // labels of the registrable domain
  if (list)
    kept = n < 2 ? n : list->suffix_labels(name) + 1;
  else
    kept = n >= 2 && starts[n - 1] - 1 - starts[n - 2] <= 3 ? 4 : 3;
  if (kept >= n) return std::string(host);
  return std::string(host.substr(starts[n - kept]));
}

std::string registrable_domain(std::string_view host) { return registrable_domain(host, system_public_suffixes()); }

std::string ascii_label(std::u32string_view label) {
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  const auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out = "xn--";
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint64_t basic = out.size() - 4;
  if (basic > 0) out += '-';
  std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < label.size()) {
    std::uint64_t next = UINT64_MAX;
    for (char32_t c : label)
      if (c >= n && c < next) next = c;
    delta += (next - n) * (handled + 1);
    n = next;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = base;; k += base) {
        const std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace url
