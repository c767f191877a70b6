#pragma once
// The X11 pieces behind the screen layer: a connection with the atoms it needs, window
// properties, and the grabber that turns one window's contents into a fixed-size picture.
// Internal to src/platform (and its benchmark). One connection is used by one thread at a time.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/screen.h"

namespace pindrel::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const;
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Display {
 public:
  // Opens `name` (or $DISPLAY); nullptr when it cannot be opened.
  static std::unique_ptr<Display> open(const std::optional<std::string>& name);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }
  // Bits per pixel of pictures of `depth` in Z format; 0 when the display has none.
  int bitsPerPixel(int depth) const;

  xcb_atom_t atom(const char* name);

  // Text properties: UTF8_STRING for EWMH names, Latin-1 for the old ones; absent when unset.
  std::optional<std::string> textProperty(xcb_window_t window, const char* name);
  std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name, xcb_atom_t type);

 private:
  Display(xcb_connection_t* connection, xcb_window_t root);
  struct Atoms;
  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::unique_ptr<Atoms> atoms_;
};

// The process that owns a window: the one the window names (_NET_WM_PID), unless the server
// knows the connection's process (`connection`, from X-Resource) and that one runs in another pid
// namespace. A sandboxed application (Flatpak) names its pid inside the sandbox, which means
// another process here. Windows that name no process have no owner.
std::optional<int> ownerProcess(std::optional<int> claimed, std::optional<int> connection,
                                const std::function<bool(int pid)>& sharesOurPidNamespace);
// Whether `pid` runs in this process's pid namespace; true when that cannot be read.
bool sharesOurPidNamespace(int pid);

// Which extensions a stream can use; Damage and XFixes are required.
struct Extensions {
  bool composite = false;
  bool shm = false;
  std::uint8_t damageEvent = 0;  // first event code of Damage
};
// Throws ScreenError naming the missing extension.
Extensions queryExtensions(Display& display);

// Turns one window's contents into `config.width` × `config.height` BGRA pictures: through
// Composite's off-screen pixmap when the server has it (so covered parts are right), through
// MIT-SHM when it has that (no copy through the socket), with the cursor drawn in.
class WindowGrabber {
 public:
  // Throws ScreenError when the window is gone or its pictures cannot be read.
  WindowGrabber(Display& display, const Extensions& extensions, xcb_window_t window,
                const StreamConfiguration& config);
  ~WindowGrabber();
  WindowGrabber(const WindowGrabber&) = delete;
  WindowGrabber& operator=(const WindowGrabber&) = delete;

  // After the window was mapped again or changed size: names its new pixmap and size.
  void refresh();
  // Writes the window's present picture into `dst` (config size, `stride` bytes a row).
  // False when it cannot be read just now (unmapped, in the middle of a change).
  bool grab(std::uint8_t* dst, int stride);

 private:
  bool readImage();
  void releasePixmap();
  void releaseSegment();

  Display& display_;
  Extensions extensions_;
  xcb_window_t window_;
  StreamConfiguration config_;
  int width_ = 0;
  int height_ = 0;
  int depth_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  std::uint32_t segment_ = 0;      // MIT-SHM segment, 0 when none
  std::uint8_t* shared_ = nullptr;  // its mapping
  std::size_t sharedSize_ = 0;
  std::vector<std::uint8_t> copied_;  // the picture when it came through the socket
  const std::uint8_t* pixels_ = nullptr;
};

}  // namespace pindrel::platform::x11
