/*
 * Two property reads lead from the X11 root window to the active window, and from there to the
 * process id that is turned into an identity. Both go through one helper that gives nothing on
 * failure, and any failure ends the lookup with "?".
 */
#include "shell/front_app.h"

#include <cstdlib>
#include <optional>

#include "platform/desktop/process_identity.h"
#include "shell/x11.h"

namespace pindrel::shell {
namespace {

// A 32-bit property's first value, if it has one.
std::optional<uint32_t> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                 xcb_atom_t type) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, 1), nullptr);
  std::optional<uint32_t> value;
  // An absent property, or one of another type, comes back as a reply without a value, so format
  // and length are checked before the four bytes are read.
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
  }
  // The caller owns the reply xcb allocated; free accepts null.
  std::free(reply);
  return value;
}

}  // namespace

std::string frontApplication() {
  xcb_connection_t* connection = x11::connection();
  if (connection == nullptr) return "?";
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const auto active = cardinal(connection, screen->root, x11::atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || *active == 0) return "?";
  const auto pid = cardinal(connection, *active, x11::atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return "?";
  const std::string identity = platform::ProcessIdentity().bundleID(static_cast<int>(*pid));
  return identity.empty() ? "?" : identity;
}

}  // namespace pindrel::shell
