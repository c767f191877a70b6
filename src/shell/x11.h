#pragma once
// The Qt application's own X connection and atoms, for the few window-manager hints Qt does not
// carry. Main thread.

#include <xcb/xcb.h>

namespace pindrel::shell::x11 {

// Null when the application does not run on X11.
xcb_connection_t* connection();
// XCB_ATOM_NONE when the server does not answer.
xcb_atom_t atom(xcb_connection_t* connection, const char* name);

}  // namespace pindrel::shell::x11
