#include "common/url/public_suffix.hpp"

#include <algorithm>
#include <vector>

#include "common/file/file.hpp"

namespace url {

namespace {

// The list is about 250 KB; a file many times larger is not the list.
constexpr std::size_t kListLimit = 4 * 1024 * 1024;

bool is_address(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

PublicSuffixList PublicSuffixList::parse(std::string_view text) {
  PublicSuffixList list;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = line.substr(0, line.find_first_of(" \t\r"));
    if (line.empty() || line.substr(0, 2) == "//") continue;
    std::string rule;
    for (char c : line) rule += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    list.most_labels_ =
        std::max(list.most_labels_, static_cast<std::size_t>(std::count(rule.begin(), rule.end(), '.')) + 1);
    if (rule[0] == '!')
      list.exceptions_.insert(rule.substr(1));
    else if (rule.size() > 2 && rule.compare(0, 2, "*.") == 0)
      list.wildcards_.insert(rule.substr(2));
    else
      list.rules_.insert(std::move(rule));
  }
  return list;
}

std::optional<PublicSuffixList> PublicSuffixList::read(const std::string& path) {
  auto text = file::read_bounded(path, kListLimit);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::size_t PublicSuffixList::suffix_labels(std::string_view host) const {
  // The ends of `host` of 1, 2, ... labels, as far as the longest rule
  // reaches: ends[k - 1] holds k labels.
  std::vector<std::string_view> ends;
  for (std::size_t at = host.size(); ends.size() < most_labels_;) {
    const std::size_t dot = at == 0 ? std::string_view::npos : host.rfind('.', at - 1);
    ends.push_back(dot == std::string_view::npos ? host : host.substr(dot + 1));
    if (dot == std::string_view::npos) break;
    at = dot;
  }
  auto in = [](const std::unordered_set<std::string>& set, std::string_view name) {
    return set.count(std::string(name)) > 0;
  };
  // An exception prevails over every other rule: its suffix is the
  // exception without its first label.
  for (std::size_t k = ends.size(); k > 1; --k)
    if (in(exceptions_, ends[k - 1])) return k - 1;
  // Else the rule of most labels; "*" when none.
  for (std::size_t k = ends.size(); k > 0; --k)
    if (in(rules_, ends[k - 1]) || (k > 1 && in(wildcards_, ends[k - 2]))) return k;
  return 1;
}

const PublicSuffixList* system_public_suffixes() {
  static const std::optional<PublicSuffixList> list =
      PublicSuffixList::read("/usr/share/publicsuffix/public_suffix_list.dat");
  return list ? &*list : nullptr;
}

std::string registrable_domain(std::string_view host, const PublicSuffixList* list) {
  if (is_address(host)) return std::string(host);
  std::size_t end = host.size();
  while (end > 0 && host[end - 1] == '.') --end;  // a fully qualified name's root
  std::string lower(host.substr(0, end));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::size_t> starts;  // of each label
  for (std::size_t from = 0;;) {
    starts.push_back(from);
    const std::size_t dot = lower.find('.', from);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  const std::size_t n = starts.size();
  std::size_t kept;  // labels of the registrable domain
  if (list) {
    kept = list->suffix_labels(lower) + 1;
    // A label written "xn--" may be one of the suffix's in the list's
    // Unicode form: keep the label before it as well.
    while (kept < n && lower.compare(starts[n - kept], 4, "xn--") == 0) ++kept;
  } else {
    kept = n >= 2 && starts[n - 1] - 1 - starts[n - 2] <= 3 ? 4 : 3;
  }
  if (kept >= n) return std::string(host);
  return std::string(host.substr(starts[n - kept]));
}

std::string registrable_domain(std::string_view host) { return registrable_domain(host, system_public_suffixes()); }

}  // namespace url
