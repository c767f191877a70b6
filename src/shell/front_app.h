#pragma once
// Which application is in front, as the window manager says: the window named by the root's
// _NET_ACTIVE_WINDOW and the process that owns it (_NET_WM_PID), as its identity. "?" where it
// cannot tell (no window manager, no such window, no owner).
//
// Main thread, with the Qt application object on X11.

#include <string>

namespace pindrel::shell {

std::string frontApplication();

}  // namespace pindrel::shell
