/*
 * Looks up the session bus address, then opens a separate connection to it; a failure in either
 * step leaves its GError in the caller's `failure`.
 */
#include "platform/desktop/session_bus.h"

namespace pindrel::platform {

GDBusConnection* connectSessionBus(GErrorText& failure) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
  if (!address) return nullptr;
  // Without the MESSAGE_BUS_CONNECTION flag GDBus would not send the Hello call that a bus
  // requires first.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure.error);
  g_free(address);
  return bus;
}

}  // namespace pindrel::platform
