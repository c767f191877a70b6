#pragma once
// A private X server for tests: Xvfb on a display number of the tests' own range that no other
// test process holds, ready for clients when the constructor returns, ended by its pid in the
// destructor. The number stays held until the destructor, also after crash(), so that no other
// test's server can answer on it while this test still expects nobody to.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pindrel::testing {

class Xvfb {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. Throws std::runtime_error when it cannot start.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for $DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  // Kills the server at once, as a crash of the display would.
  void crash();

 private:
  pid_t pid_ = -1;
  int numberLock_ = -1;  // flock on the display number's file while this object lives
  std::string display_;
};

// A window drawn in one colour, made by a test on its own connection, as another application
// would. Colours are 0xRRGGBB.
class TestWindow {
 public:
  struct Options {
    int width = 640;
    int height = 400;
    std::uint32_t colour = 0xff0000;
    std::optional<std::string> title;
    std::optional<int> pid;  // _NET_WM_PID
    std::optional<std::string> windowClass;  // WM_CLASS: instance and class alike
    std::optional<std::string> clientMachine;  // WM_CLIENT_MACHINE
    bool overrideRedirect = false;
    bool mapped = true;
    std::optional<std::string> state;  // one _NET_WM_STATE atom, such as "_NET_WM_STATE_HIDDEN"
  };

  // Throws std::runtime_error when the display cannot be opened.
  TestWindow(const std::string& display, const Options& options);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint32_t id() const;
  // Paints the whole window and waits until the server has done it.
  void fill(std::uint32_t colour);
  void resize(int width, int height);
  // Hides and shows the window again, as minimizing and restoring it would.
  void unmap();
  void map();
  // Destroys the window (the destructor does it too).
  void close();

  struct State;

 private:
  State* state_;
};

}  // namespace pindrel::testing
