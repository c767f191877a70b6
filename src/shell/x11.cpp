/*
 * Borrows the X connection that Qt already holds and looks up atoms on it, each by a blocking
 * round trip.
 */
#include "shell/x11.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

namespace pindrel::shell::x11 {

xcb_connection_t* connection() {
  const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  // With only_if_exists at 0 the server creates a missing atom.
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  // The caller owns xcb replies; freeing null is harmless.
  std::free(reply);
  return value;
}

}  // namespace pindrel::shell::x11
