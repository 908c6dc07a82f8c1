#include "platform/accessibility/atspi.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/process/thread_room.hpp"
#include "common/text/utf16.hpp"
#include "common/text/utf8.hpp"
#include "platform/accessibility/element.hpp"
#include "platform/accessibility/x11_session.hpp"

namespace ax::atspi {
namespace {

constexpr double kDefaultTimeoutSeconds = 6;
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
// AT-SPI's state bits.
constexpr unsigned kStateEditable = 7;
constexpr unsigned kStateEnabled = 8;
constexpr unsigned kStateFocused = 12;
constexpr unsigned kStateMultiLine = 17;
constexpr unsigned kStateSensitive = 24;
// A tree walk, where an application lacks the Collection interface, visits
// at most this many elements and holds at most this many waiting: a cyclic
// or very wide tree costs no more.
constexpr int kWalkLimit = 4000;
constexpr std::size_t kQueueLimit = 4000;
// An element with more children than this is asked for its first few one by
// one, not for all of them in one answer of unbounded size.
constexpr std::int64_t kWideElement = 4000;
constexpr std::int64_t kWideElementChildren = 64;
// Texts up to this many characters are fetched whole where an answer counts
// UTF-16 code units; longer ones are counted in characters instead.
constexpr std::int64_t kExactCountLimit = 1 << 20;

// When the platform call this thread is making must be over: every remote
// call it makes gets what is left of its timeout, not a timeout of its own.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;

class CallScope {
 public:
  explicit CallScope(int timeoutMs) {
    if (t_deadline) return;
    t_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    owner_ = true;
  }
  ~CallScope() {
    if (owner_) t_deadline.reset();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool owner_ = false;
};

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct Bus {
  std::mutex mutex;
  bool tried = false;
  std::string why;
  std::string address;
  GDBusConnection* connection = nullptr;
  std::map<int, std::string> applications;  // pid -> bus name, checked on every use
};

Bus& bus() {
  static auto* b = new Bus();  // never closed: worker threads may use it until the process ends
  return *b;
}

GDBusConnection* connection() {
  std::lock_guard lock(bus().mutex);
  return bus().connection;
}

std::optional<std::string> sessionBusAnswer() {
  // Without a session bus of its own, GDBus would start one on the display
  // (autolaunch): only a bus that exists is asked.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool exists = (named && *named) ||
                (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!exists) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(session);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out.empty() ? std::nullopt : std::optional(out);
}

std::optional<std::string> findBusAddress() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return std::string(env);
  if (auto property = x11_session::rootProperty("AT_SPI_BUS")) {
    std::string address = property->substr(0, property->find('\0'));
    if (!address.empty()) return address;
  }
  return sessionBusAnswer();
}

Error fromGError(GError* error) {
  Error code = failure;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT))
    code = cannotComplete;
  else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    code = invalidElement;
  else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY))
    code = attributeUnsupported;
  g_error_free(error);
  return code;
}

// One method call; `params` is consumed. Its reply, or the error as the platform's code.
Error call(const std::string& destination, const std::string& path, const char* interface, const char* method,
           GVariant* params, const char* replyType, int timeoutMs, VariantPtr& reply) {
  GDBusConnection* c = connection();
  if (c == nullptr) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return apiDisabled;
  }
  if (t_deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t_deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return cannotComplete;
    }
    timeoutMs = static_cast<int>(std::min<std::int64_t>(timeoutMs, left));
  }
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(c, destination.c_str(), path.c_str(), interface, method, params,
                                                 replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
  if (answer == nullptr) return fromGError(error);
  reply.reset(answer);
  return success;
}

int timeoutOf(const ElementRef& element) {
  double seconds = element->timeout.load();
  if (!(seconds > 0)) seconds = kDefaultTimeoutSeconds;  // NaN too
  // An infinite timeout (or one past the bus's count) is the bus's longest,
  // which it takes for none; converting it would be undefined.
  double ms = seconds * 1000;
  if (ms >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return std::max(1, static_cast<int>(ms));
}

Error callOn(const ElementRef& e, const char* interface, const char* method, GVariant* params, const char* replyType,
             VariantPtr& reply) {
  return call(e->busName, e->objectPath, interface, method, params, replyType, timeoutOf(e), reply);
}

Error property(const ElementRef& e, const char* interface, const char* name, VariantPtr& value) {
  VariantPtr reply;
  Error error =
      callOn(e, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)", reply);
  if (error != success) return error;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  value.reset(inner);
  return success;
}

Error stringProperty(const ElementRef& e, const char* name, std::string& out) {
  VariantPtr value;
  if (Error error = property(e, kAccessible, name, value); error != success) return error;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return noValue;
  out = g_variant_get_string(value.get(), nullptr);
  return success;
}

Error intProperty(const ElementRef& e, const char* interface, const char* name, std::int64_t& out) {
  VariantPtr value;
  if (Error error = property(e, interface, name, value); error != success) return error;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return noValue;
  out = g_variant_get_int32(value.get());
  return success;
}

// AT-SPI's number for a password text.
constexpr guint32 kRolePasswordText = 40;

// The element's role by name. A password text is known by its number, which
// every toolkit gives it, whatever name it gives (GTK 4 names its password
// entry "text box"): asked first, and it decides. An application that
// answers no number is known by the name alone; one too slow to answer is
// not asked on.
Error roleName(const ElementRef& e, std::string& out) {
  VariantPtr reply;
  Error numbered = callOn(e, kAccessible, "GetRole", nullptr, "(u)", reply);
  if (numbered == cannotComplete) return numbered;
  guint32 role = 0;
  if (numbered == success) g_variant_get(reply.get(), "(u)", &role);
  if (role == kRolePasswordText) {
    out = "password text";
    return success;
  }
  if (Error error = callOn(e, kAccessible, "GetRoleName", nullptr, "(s)", reply); error != success) return error;
  const char* name = nullptr;
  g_variant_get(reply.get(), "(&s)", &name);
  out = name ? name : "";
  return success;
}

Error states(const ElementRef& e, std::uint64_t& bits) {
  VariantPtr reply;
  if (Error error = callOn(e, kAccessible, "GetState", nullptr, "(au)", reply); error != success) return error;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(au)", &iter);
  guint32 word;
  int index = 0;
  bits = 0;
  while (g_variant_iter_next(iter, "u", &word)) {
    if (index < 2) bits |= static_cast<std::uint64_t>(word) << (32 * index);
    ++index;
  }
  g_variant_iter_free(iter);
  return success;
}

bool hasState(std::uint64_t bits, unsigned state) { return (bits >> state & 1) != 0; }

Error attributes(const ElementRef& e, std::map<std::string, std::string>& out) {
  VariantPtr reply;
  if (Error error = callOn(e, kAccessible, "GetAttributes", nullptr, "(a{ss})", reply); error != success) return error;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a{ss})", &iter);
  const char* key;
  const char* value;
  while (g_variant_iter_next(iter, "{&s&s}", &key, &value)) out[key] = value;
  g_variant_iter_free(iter);
  return success;
}

Error interfaces(const ElementRef& e, std::vector<std::string>& out) {
  VariantPtr reply;
  if (Error error = callOn(e, kAccessible, "GetInterfaces", nullptr, "(as)", reply); error != success) return error;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const char* name;
  while (g_variant_iter_next(iter, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(iter);
  return success;
}

bool has(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The characters from `start` to `end` (-1: the end of the text).
Error text(const ElementRef& e, std::string& out, std::int64_t start = 0, std::int64_t end = -1) {
  VariantPtr reply;
  auto clamp = [](std::int64_t v) { return static_cast<gint32>(std::clamp<std::int64_t>(v, -1, G_MAXINT32)); };
  if (Error error = callOn(e, kText, "GetText", g_variant_new("(ii)", clamp(start), clamp(end)), "(s)", reply);
      error != success)
    return error;
  const char* s = nullptr;
  g_variant_get(reply.get(), "(&s)", &s);
  out = s ? s : "";
  return success;
}

// The selection, or the caret as an empty one, in characters (code points) as AT-SPI counts.
Error selection(const ElementRef& e, std::int64_t& start, std::int64_t& end) {
  VariantPtr count;
  if (Error error = callOn(e, kText, "GetNSelections", nullptr, "(i)", count); error != success) return error;
  gint32 n = 0;
  g_variant_get(count.get(), "(i)", &n);
  if (n > 0) {
    VariantPtr range;
    if (Error error = callOn(e, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", range); error != success)
      return error;
    gint32 s = 0, t = 0;
    g_variant_get(range.get(), "(ii)", &s, &t);
    start = std::min(s, t);
    end = std::max(s, t);
    return success;
  }
  std::int64_t caret = 0;
  if (Error error = intProperty(e, kText, "CaretOffset", caret); error != success) return error;
  start = end = std::max<std::int64_t>(caret, 0);
  return success;
}

// UTF-16 code units in the first `characters` code points of a UTF-8 text.
std::int64_t unitsOf(const std::string& text, std::int64_t characters) {
  std::int64_t units = 0, seen = 0;
  for (char32_t c : utf8::code_points(text)) {
    if (seen++ >= characters) break;
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::int64_t characterCount(const std::u16string& s) {
  return static_cast<std::int64_t>(utf8::code_points(utf16::to_utf8(s)).size());
}

// The application on the accessibility bus whose connection belongs to `pid`.
Error applicationOf(int pid, int timeoutMs, std::string& busName) {
  auto belongs = [&](const std::string& name, bool& unanswered) {
    VariantPtr reply;
    Error error = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", timeoutMs, reply);
    if (error == cannotComplete) unanswered = true;
    if (error != success) return false;
    guint32 owner = 0;
    g_variant_get(reply.get(), "(u)", &owner);
    return static_cast<int>(owner) == pid;
  };
  {
    std::lock_guard lock(bus().mutex);
    auto known = bus().applications.find(pid);
    if (known != bus().applications.end()) busName = known->second;
  }
  bool unanswered = false;
  if (!busName.empty() && belongs(busName, unanswered)) return success;
  if (unanswered) return cannotComplete;
  VariantPtr reply;
  Error error =
      call("org.a11y.atspi.Registry", kRoot, kAccessible, "GetChildren", nullptr, "(a(so))", timeoutMs, reply);
  if (error != success) return error;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(so))", &iter);
  const char* name;
  const char* path;
  std::vector<std::string> names;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) names.emplace_back(name);
  g_variant_iter_free(iter);
  for (const auto& candidate : names) {
    if (!belongs(candidate, unanswered)) continue;
    std::lock_guard lock(bus().mutex);
    bus().applications[pid] = candidate;
    busName = candidate;
    return success;
  }
  // A candidate the bus did not place in time may have been the one.
  return unanswered ? cannotComplete : noValue;
}

// The application's focused descendant, asked of its Collection in one call.
Error focusedByCollection(const ElementRef& application, std::string& path) {
  GVariantBuilder states, roles;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateFocused));
  g_variant_builder_add(&states, "i", 0);
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
  const gint32 matchAll = 1, sortCanonical = 1;
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, matchAll, nullptr, matchAll, &roles, matchAll, nullptr,
                                 matchAll, FALSE);
  VariantPtr reply;
  Error error = callOn(application, "org.a11y.atspi.Collection", "GetMatches",
                       g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, sortCanonical, 1, TRUE), "(a(so))", reply);
  if (error != success) return error;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(so))", &iter);
  const char* name;
  const char* object;
  if (g_variant_iter_next(iter, "(&s&o)", &name, &object)) path = object;
  g_variant_iter_free(iter);
  return path.empty() ? noValue : success;
}

// The same by walking the tree breadth first, for applications without it.
Error focusedByWalk(const ElementRef& application, std::string& path) {
  std::deque<std::string> queue = {application->objectPath};
  std::set<std::string> seen = {application->objectPath};
  for (int visited = 0; !queue.empty() && visited < kWalkLimit; ++visited) {
    auto node = std::make_shared<Element>(Element::Kind::field, application->pid, application->busName, queue.front());
    node->timeout = application->timeout.load();
    queue.pop_front();
    std::uint64_t bits = 0;
    if (Error error = states(node, bits); error == cannotComplete) return error;
    if (hasState(bits, kStateFocused) && node->objectPath != application->objectPath) {
      path = node->objectPath;
      return success;
    }
    // A child met before (the tree is cyclic) is not walked again.
    auto meet = [&](const char* child) {
      if (queue.size() < kQueueLimit && seen.insert(child).second) queue.emplace_back(child);
    };
    std::int64_t count = 0;
    if (Error error = intProperty(node, kAccessible, "ChildCount", count); error == cannotComplete) return error;
    if (count > kWideElement) {
      for (std::int64_t i = 0; i < kWideElementChildren && queue.size() < kQueueLimit; ++i) {
        VariantPtr reply;
        Error error =
            callOn(node, kAccessible, "GetChildAtIndex", g_variant_new("(i)", static_cast<gint32>(i)), "((so))", reply);
        if (error == cannotComplete) return error;
        if (error != success) break;
        const char* name;
        const char* child;
        g_variant_get(reply.get(), "((&s&o))", &name, &child);
        meet(child);
      }
      continue;
    }
    VariantPtr reply;
    if (Error error = callOn(node, kAccessible, "GetChildren", nullptr, "(a(so))", reply); error != success) {
      if (error == cannotComplete) return error;
      continue;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const char* name;
    const char* child;
    while (queue.size() < kQueueLimit && g_variant_iter_next(iter, "(&s&o)", &name, &child)) meet(child);
    g_variant_iter_free(iter);
  }
  return noValue;
}

Error focusedElement(const ElementRef& application, Value& out) {
  std::string busName;
  if (Error error = applicationOf(application->pid, timeoutOf(application), busName); error != success) return error;
  auto root = std::make_shared<Element>(Element::Kind::application, application->pid, busName, kRoot);
  root->timeout = application->timeout.load();
  std::string path;
  Error error = focusedByCollection(root, path);
  if (error == attributeUnsupported || error == failure) error = focusedByWalk(root, path);
  if (error != success) return error;
  out = std::make_shared<Element>(Element::Kind::field, application->pid, busName, path);
  return success;
}

struct FieldFacts {
  std::string role;
  std::uint64_t states = 0;
  std::vector<std::string> interfaces;
};

Error facts(const ElementRef& e, FieldFacts& f) {
  if (Error error = roleName(e, f.role); error != success) return error;
  if (Error error = states(e, f.states); error != success) return error;
  return interfaces(e, f.interfaces);
}

// Whether the element's text is one the toolkit hides. GTK 3 gives an
// entry the role "password text" while its text is invisible (switched on
// and off with it); Qt and the web engines do the same for their password
// fields. No AT-SPI state says that a text is hidden, nor does GTK say the
// entry's visibility or input purpose: GTK 4 keeps a hidden entry's role
// "text", and GTK 3 a spin button's made invisible before its accessible
// was. There only the text as shown (as the toolkit lays it out: the mask)
// tells, and GTK may show the character typed last in clear (the user's
// password hint), wherever it was typed: so the first two characters as
// shown are asked, of which the hint leaves at most one clear. Either
// differing from the text over its range, or being one of GTK's mask
// characters (GTK 3 reads a spin button's text as its mask), makes the
// field a hidden one. A field of one character cannot be told where the
// toolkit may show it in clear: it reads hidden unless GTK 3 (which gives
// its hidden entries the role) says it is an entry. A field whose text
// cannot be asked, whose shown ranges are not its characters', or too slow
// to tell, is not taken for a plain one (the caller fails closed on an
// error). Only characters are asked for: a line is as long as the field
// makes it, whatever its count claims.
bool hidesText(const std::string& role) { return role == "password text"; }

constexpr guint32 kGranularityChar = 0;

// The characters GTK masks hidden text with, whichever its font has.
bool isMaskCharacter(char32_t c) {
  return c == U'\u25CF' || c == U'\u2022' || c == U'\u2731' || c == U'\u273A' || c == U'*';
}

Error hidesText(const ElementRef& e, const std::string& role, bool& hidden) {
  hidden = hidesText(role);
  if (hidden) return success;
  std::int64_t characters = 0;
  Error error = intProperty(e, kText, "CharacterCount", characters);
  // Without text nothing is shown that could differ.
  if (error == attributeUnsupported || error == noValue) return success;
  if (error != success) return error;
  if (characters == 0) return success;
  // A count below zero is no count: as many characters are asked as with a long text.
  std::int64_t asked = characters < 0 ? 2 : std::min<std::int64_t>(characters, 2);
  hidden = true;
  std::string own;
  error = text(e, own, 0, asked);
  if (error == attributeUnsupported) return success;
  if (error != success) return error;
  std::vector<char32_t> ownCharacters = utf8::code_points(own);
  for (std::int64_t offset = 0; offset < asked; ++offset) {
    VariantPtr reply;
    error = callOn(e, kText, "GetStringAtOffset", g_variant_new("(iu)", static_cast<gint32>(offset), kGranularityChar),
                   "(sii)", reply);
    if (error == attributeUnsupported) return success;
    if (error != success) return error;
    const char* shown = nullptr;
    gint32 start = 0, end = 0;
    g_variant_get(reply.get(), "(&sii)", &shown, &start, &end);
    std::vector<char32_t> character = utf8::code_points(shown ? shown : "");
    // Another application's answer: its range is compared in 64 bits, and
    // must be the one character asked for, shown as one character.
    if (std::int64_t{start} != offset || std::int64_t{end} - std::int64_t{start} != 1 || character.size() != 1)
      return success;
    if (static_cast<std::size_t>(offset) >= ownCharacters.size() || ownCharacters[offset] != character[0] ||
        isMaskCharacter(character[0]))
      return success;
  }
  if (asked == 1) {
    // GTK 3 gives a hidden entry the role: only its entries can be told by one character.
    std::map<std::string, std::string> all;
    error = attributes(e, all);
    if (error == cannotComplete) return error;
    auto toolkit = all.find("toolkit");
    hidden = error != success || toolkit == all.end() || toolkit->second != "gtk" || role == "spin button";
    return success;
  }
  hidden = false;
  return success;
}

// Toolkits name one-line entries "text" too (GTK does; GTK 4 says "text
// box"); the multi-line state tells a text area from a field.
std::string axRole(const std::string& role, std::uint64_t bits) {
  if (role == "entry" || role == "password text" || role == "spin button") return "AXTextField";
  if (role == "text" || role == "text box") return hasState(bits, kStateMultiLine) ? "AXTextArea" : "AXTextField";
  if (role == "paragraph" || role == "terminal" || role == "document text") return "AXTextArea";
  if (role == "combo box") return "AXComboBox";
  return "AXUnknown";
}

bool writable(const FieldFacts& f) { return has(f.interfaces, kEditableText) && hasState(f.states, kStateEditable); }

Error boolAnswer(const VariantPtr& reply) {
  gboolean done = FALSE;
  g_variant_get(reply.get(), "(b)", &done);
  return done ? success : failure;
}

}  // namespace

bool open(std::string& why) {
  {
    std::lock_guard lock(bus().mutex);
    if (bus().tried) {
      why = bus().why;
      return bus().connection != nullptr;
    }
  }
  // GDBus starts two threads on a process's first bus ("gmain" and "gdbus"),
  // and GLib ends the process when one cannot be made: under a per-user
  // process limit room for them is found first, or this throws its
  // std::system_error with nothing tried, for the next call to try again.
  process::ensureRoomForThreads(2);
  // Found outside the lock: the display and the session bus take their time.
  std::optional<std::string> address = findBusAddress();
  std::lock_guard lock(bus().mutex);
  if (bus().tried) {
    why = bus().why;
    return bus().connection != nullptr;
  }
  bus().tried = true;
  if (!address) {
    bus().why = "no accessibility bus is announced";
  } else {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus().connection = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
    if (bus().connection == nullptr) {
      bus().why = "the accessibility bus " + *address + " cannot be reached: " + error->message;
      g_error_free(error);
    } else {
      bus().address = *address;
    }
  }
  why = bus().why;
  return bus().connection != nullptr;
}

std::string busAddress() {
  std::lock_guard lock(bus().mutex);
  return bus().address;
}

Error copyAttributeValue(const ElementRef& element, std::string_view attribute, Value& out) {
  CallScope scope(timeoutOf(element));
  if (element->kind == Element::Kind::application) {
    if (attribute != "AXFocusedUIElement") return attributeUnsupported;
    return focusedElement(element, out);
  }
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  auto textValue = [&](const std::string& s) -> Error {
    if (s.empty()) return noValue;
    out = utf16::from_utf8(s);
    return success;
  };
  if (attribute == "AXRole" || attribute == "AXSubrole") {
    std::string role;
    if (Error error = roleName(element, role); error != success) return error;
    std::uint64_t bits = 0;
    if (attribute == "AXRole" && (role == "text" || role == "text box"))
      if (Error error = states(element, bits); error != success) return error;
    if (attribute == "AXRole") return textValue(axRole(role, bits));
    bool hidden = false;
    if (Error error = hidesText(element, role, hidden); error != success) return error;
    return textValue(hidden ? "AXSecureTextField" : "");
  }
  if (attribute == "AXTitle" || attribute == "AXDescription") {
    std::string s;
    if (Error error = stringProperty(element, attribute == "AXTitle" ? "Name" : "Description", s); error != success)
      return error;
    return textValue(s);
  }
  if (attribute == "AXPlaceholderValue" || attribute == "AXIdentifier") {
    std::string s;
    if (attribute == "AXIdentifier" && stringProperty(element, "AccessibleId", s) == cannotComplete)
      return cannotComplete;
    if (s.empty()) {
      std::map<std::string, std::string> all;
      if (Error error = attributes(element, all); error != success) return error;
      auto it = all.find(attribute == "AXIdentifier" ? "id" : "placeholder-text");
      if (it != all.end()) s = it->second;
    }
    return textValue(s);
  }
  if (attribute == "AXEnabled") {
    std::uint64_t bits = 0;
    if (Error error = states(element, bits); error != success) return error;
    out = hasState(bits, kStateEnabled) && hasState(bits, kStateSensitive);
    return success;
  }
  if (attribute == "AXValue") {
    std::string all;
    if (Error error = text(element, all); error != success) return error == attributeUnsupported ? noValue : error;
    out = utf16::from_utf8(all);
    return success;
  }
  // The others fetch only the characters their answer needs: a long text
  // never crosses whole for a count or a selection.
  if (attribute == "AXNumberOfCharacters") {
    std::int64_t characters = 0;
    if (Error error = intProperty(element, kText, "CharacterCount", characters); error != success)
      return error == attributeUnsupported ? noValue : error;
    if (characters < 0) return noValue;
    if (characters > kExactCountLimit) {
      out = characters;
      return success;
    }
    // Only the characters the count claims cross, and only those are
    // counted: a text longer than its count never crosses whole for it.
    std::string claimed;
    if (Error error = text(element, claimed, 0, characters); error != success)
      return error == attributeUnsupported ? noValue : error;
    out = unitsOf(claimed, characters);
    return success;
  }
  if (attribute == "AXSelectedText" || attribute == "AXSelectedTextRange") {
    std::int64_t start = 0, end = 0;
    if (Error error = selection(element, start, end); error != success)
      return error == attributeUnsupported ? noValue : error;
    if (attribute == "AXSelectedText") {
      std::string selected;
      if (end > start)
        if (Error error = text(element, selected, start, end); error != success)
          return error == attributeUnsupported ? noValue : error;
      out = utf16::from_utf8(selected);
      return success;
    }
    if (end > kExactCountLimit) {
      out = Range{start, end - start};
      return success;
    }
    std::string before;
    if (end > 0)
      if (Error error = text(element, before, 0, end); error != success)
        return error == attributeUnsupported ? noValue : error;
    std::int64_t from = unitsOf(before, start);
    out = Range{from, unitsOf(before, end) - from};
    return success;
  }
  return attributeUnsupported;
}

Error copyStringForRange(const ElementRef& element, Range range, Value& out) {
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  CallScope scope(timeoutOf(element));
  std::int64_t characters = 0;
  if (Error error = intProperty(element, kText, "CharacterCount", characters); error != success)
    return error == attributeUnsupported ? noValue : error;
  std::string part;
  std::u16string units;
  if (characters <= kExactCountLimit || range.location == 0) {
    // Each character is at least one code unit: as many characters as the
    // range's end hold it, whatever the count claims.
    std::int64_t end =
        range.location + std::min(range.length, std::numeric_limits<std::int64_t>::max() - range.location);
    if (Error error = text(element, part, 0, end); error != success)
      return error == attributeUnsupported ? noValue : error;
    units = utf16::from_utf8(part);
  } else {
    // Counted in characters past the exact limit, as the count was.
    if (Error error = text(element, part, range.location, range.location + range.length); error != success)
      return error == attributeUnsupported ? noValue : error;
    units = utf16::from_utf8(part);
    range.location = 0;
  }
  auto from = static_cast<std::size_t>(std::min<std::int64_t>(range.location, units.size()));
  out = units.substr(from, static_cast<std::size_t>(range.length));
  return success;
}

Error isAttributeSettable(const ElementRef& element, std::string_view attribute, bool& settable) {
  settable = false;
  if (element->kind != Element::Kind::field) return success;
  if (attribute != "AXValue" && attribute != "AXSelectedText") return success;
  CallScope scope(timeoutOf(element));
  FieldFacts f;
  if (Error error = facts(element, f); error != success) return error;
  settable = writable(f);
  return success;
}

Error setAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value) {
  CallScope scope(timeoutOf(element));
  if (element->kind == Element::Kind::application && attribute == "AXManualAccessibility") {
    // AT-SPI toolkits expose their tree once registered on the bus; until
    // then the application cannot complete the request, and is asked again.
    std::string busName;
    Error error = applicationOf(element->pid, timeoutOf(element), busName);
    return error == success ? success : cannotComplete;
  }
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  const auto* text16 = std::get_if<std::u16string>(&value);
  if (!text16) return illegalArgument;
  FieldFacts f;
  if (Error error = facts(element, f); error != success) return error;
  if (!writable(f)) return attributeUnsupported;
  std::string replacement = utf16::to_utf8(*text16);
  VariantPtr reply;
  if (attribute == "AXValue") {
    if (Error error =
            callOn(element, kEditableText, "SetTextContents", g_variant_new("(s)", replacement.c_str()), "(b)", reply);
        error != success)
      return error;
    if (Error refused = boolAnswer(reply); refused != success) return refused;
    // The caret goes to the end, where the platform's fields leave it after a new value.
    auto length = static_cast<gint32>(characterCount(*text16));
    callOn(element, kText, "SetCaretOffset", g_variant_new("(i)", length), "(b)", reply);
    return success;
  }
  if (attribute != "AXSelectedText") return attributeUnsupported;
  std::int64_t start = 0, end = 0;
  if (Error error = selection(element, start, end); error != success) return error;
  if (end > start) {
    if (Error error = callOn(element, kEditableText, "DeleteText",
                             g_variant_new("(ii)", static_cast<gint32>(start), static_cast<gint32>(end)), "(b)", reply);
        error != success)
      return error;
    if (Error refused = boolAnswer(reply); refused != success) return refused;
  }
  // The length of the text to insert is counted in bytes, as the toolkits count it.
  auto bytes = static_cast<gint32>(replacement.size());
  auto length = static_cast<gint32>(characterCount(*text16));
  if (Error error =
          callOn(element, kEditableText, "InsertText",
                 g_variant_new("(isi)", static_cast<gint32>(start), replacement.c_str(), bytes), "(b)", reply);
      error != success)
    return error;
  if (Error refused = boolAnswer(reply); refused != success) return refused;
  // The caret goes after the inserted text, as a typed replacement leaves it.
  callOn(element, kText, "SetCaretOffset", g_variant_new("(i)", static_cast<gint32>(start + length)), "(b)", reply);
  return success;
}

Error copyAttributeNames(const ElementRef& element, std::vector<std::u16string>& out) {
  if (element->kind != Element::Kind::field) return attributeUnsupported;
  CallScope scope(timeoutOf(element));
  FieldFacts f;
  if (Error error = facts(element, f); error != success) return error;
  std::vector<std::string> names = {"AXRole"};
  // One that cannot be told is named as a hidden one is.
  bool hidden = false;
  if (hidesText(element, f.role, hidden) != success || hidden) names.push_back("AXSubrole");
  for (const char* name : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXIdentifier"}) names.push_back(name);
  if (has(f.interfaces, kText))
    for (const char* name : {"AXValue", "AXSelectedText", "AXSelectedTextRange", "AXNumberOfCharacters"})
      names.push_back(name);
  names.push_back("AXEnabled");
  names.push_back("AXFocused");
  out.clear();
  for (const auto& name : names) out.push_back(utf16::from_utf8(name));
  return success;
}

bool focusedElementIsSecure() {
  int pid = x11_session::focusedPid();
  if (pid < 1) return false;
  auto application = std::make_shared<Element>(Element::Kind::application, pid, "");
  application->timeout = 0.25f;
  CallScope scope(250);
  // An application on the bus that does not answer within the budget may be
  // holding a password field's focus (stopped, or busy): keys the host types
  // now would reach that field when it wakes. Only "secure" is safe to act on.
  // One that is not on the bus at all cannot be asked, and is not.
  // Keys sent to a window that holds another program's (an embedded one)
  // may reach a password field there, which neither program's tree shows
  // as focused, whether or not the embedding program is on the bus; an
  // application on the bus that marks nothing focused may be one such, or
  // may be hiding where its focus is. Both fail closed.
  if (x11_session::focusEmbedsOtherClient()) return true;
  std::string busName;
  Error error = applicationOf(pid, 250, busName);
  if (error == cannotComplete) return true;
  if (error != success) return false;
  Value focused;
  error = focusedElement(application, focused);
  if (error != success) return true;
  const auto* element = std::get_if<ElementRef>(&focused);
  if (!element || !*element) return true;
  (*element)->timeout = 0.25f;
  std::string role;
  error = roleName(*element, role);
  if (error == cannotComplete) return true;
  if (error != success) return false;
  // A field that cannot be told from a hidden one is taken for one.
  bool hidden = false;
  error = hidesText(*element, role, hidden);
  if (error == invalidElement) return false;
  return error != success || hidden;
}

}  // namespace ax::atspi
