#include "platform/power/logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace platform::power::logind {
namespace {

constexpr int kCallTimeoutMs = 5000;

Inhibitor failed(Inhibitor::Outcome outcome, std::string reason) {
  Inhibitor result;
  result.outcome = outcome;
  result.reason = std::move(reason);
  return result;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

GDBusConnection* connect(const Bus& bus, GError** error) {
  if (!bus.address) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(bus.address->c_str(), flags, nullptr, nullptr, error);
}

}  // namespace

Inhibitor take_lid_inhibitor(const Bus& bus) {
  GError* error = nullptr;
  GDBusConnection* connection = connect(bus, &error);
  if (connection == nullptr) return failed(Inhibitor::Outcome::noLogind, "no system bus: " + take_message(error));
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", kWhat, kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  g_object_unref(connection);
  if (reply == nullptr) {
    // Nobody owns the name: there is no logind on this bus. Anything else is
    // logind's own answer (refused, not authorised) and is no reason to fall back.
    bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return failed(absent ? Inhibitor::Outcome::noLogind : Inhibitor::Outcome::refused, take_message(error));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  Inhibitor result;
  result.fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (result.fd < 0) return failed(Inhibitor::Outcome::refused, "logind sent no descriptor: " + take_message(error));
  result.outcome = Inhibitor::Outcome::held;
  return result;
}

}  // namespace platform::power::logind
