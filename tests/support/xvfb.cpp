#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pindrel::testing {
namespace {

// Generous: a loaded machine running many test processes at once starts servers slowly.
constexpr int kStartTimeoutMs = 30000;

// The tests' display numbers. Xvfb's own choice (-displayfd alone) takes the lowest number whose
// socket is free, so a test whose server had crashed could find another test's new server
// answering on its number. Each test process instead holds the number it uses with an flock,
// which ends with the process however it ends, and starts from a place of its own in the range.
constexpr int kFirstDisplay = 1000;
constexpr int kDisplayCount = 2000;
// Numbers tried in a row on which a server of something else already answers.
constexpr int kTakenLimit = 64;
const char* const kLockDir = "/tmp/pindrel-test-displays";

void endProcess(pid_t pid, int signal = SIGTERM) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The open lock of display `number`, or -1 when another test process holds it.
int holdNumber(int number) {
  if (::mkdir(kLockDir, 01777) == 0) ::chmod(kLockDir, 01777);  // for every user, as /tmp
  const std::string path = std::string(kLockDir) + "/" + std::to_string(number);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Start { ready, taken };

// Starts Xvfb on `number`; `taken` when it ended at once because a server answers there already.
Start startServer(int number, const std::string& screen, pid_t& pid) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);

  // -displayfd: the server writes the number there once it is ready for clients.
  std::vector<std::string> args = {"Xvfb",    ":" + std::to_string(number),
                                    "-displayfd", std::to_string(ready[1]),
                                    "-screen", "0",         screen,
                                    "-nolisten", "tcp",     "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid == 0) {
    // The server ends with the test process, also when that process never runs its
    // destructors (a server kept for the whole process, a crash, a time-out's kill).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(forkError));
  }

  std::string written;
  bool ended = false;
  pollfd fd{ready[0], POLLIN, 0};
  while (written.find('\n') == std::string::npos) {
    if (::poll(&fd, 1, kStartTimeoutMs) <= 0) break;
    char buf[32];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;  // the server closed its end without a number: it gave up
      break;
    }
    written.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (written.find('\n') != std::string::npos) return Start::ready;
  int status = 0;
  if (ended && ::waitpid(pid, &status, 0) == pid) {
    pid = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw std::runtime_error("cannot run Xvfb");
    return Start::taken;
  }
  endProcess(pid);
  pid = -1;
  throw std::runtime_error("Xvfb did not become ready");
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
  const int from = static_cast<int>(::getpid() % kDisplayCount);
  int taken = 0;
  for (int i = 0; i < kDisplayCount && taken < kTakenLimit; ++i) {
    const int number = kFirstDisplay + (from + i) % kDisplayCount;
    const int lock = holdNumber(number);
    if (lock < 0) continue;
    Start start = Start::taken;
    try {
      start = startServer(number, screen, pid_);
    } catch (...) {
      ::close(lock);
      throw;
    }
    if (start == Start::ready) {
      numberLock_ = lock;
      display_ = ":" + std::to_string(number);
      return;
    }
    ::close(lock);
    ++taken;
  }
  throw std::runtime_error("Xvfb found no free display number");
}

Xvfb::~Xvfb() {
  if (pid_ > 0) endProcess(pid_);
  if (numberLock_ >= 0) ::close(numberLock_);
}

void Xvfb::crash() {
  if (pid_ > 0) endProcess(pid_, SIGKILL);
  pid_ = -1;
}

// ---------------------------------------------------------------------------------------------

struct TestWindow::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  int width = 0;
  int height = 0;
  bool open = false;

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }

  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

TestWindow::TestWindow(const std::string& display, const Options& options)
    : state_(new State) {
  state_->c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(state_->c) != 0) {
    xcb_disconnect(state_->c);
    delete state_;
    throw std::runtime_error("cannot open " + display);
  }
  xcb_connection_t* c = state_->c;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  state_->window = xcb_generate_id(c);
  state_->width = options.width;
  state_->height = options.height;
  std::uint32_t values[] = {options.colour, options.overrideRedirect ? 1u : 0u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, state_->window, screen->root, 10, 10,
                    static_cast<std::uint16_t>(options.width),
                    static_cast<std::uint16_t>(options.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  state_->open = true;
  auto setText = [&](xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, state_->window, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
  };
  if (options.title) {
    setText(state_->atom("_NET_WM_NAME"), state_->atom("UTF8_STRING"), *options.title);
  }
  if (options.windowClass) {
    std::string both = *options.windowClass + '\0' + *options.windowClass + '\0';
    setText(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, both);
  }
  if (options.clientMachine) {
    setText(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, *options.clientMachine);
  }
  if (options.pid) {
    auto pid = static_cast<std::uint32_t>(*options.pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, state_->window, state_->atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  if (options.state) {
    xcb_atom_t value = state_->atom(options.state->c_str());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, state_->window, state_->atom("_NET_WM_STATE"),
                        XCB_ATOM_ATOM, 32, 1, &value);
  }
  state_->gc = xcb_generate_id(c);
  xcb_create_gc(c, state_->gc, state_->window, 0, nullptr);
  if (options.mapped) xcb_map_window(c, state_->window);
  state_->sync();
  if (options.mapped) fill(options.colour);
}

TestWindow::~TestWindow() {
  close();
  xcb_disconnect(state_->c);
  delete state_;
}

std::uint32_t TestWindow::id() const { return state_->window; }

void TestWindow::fill(std::uint32_t colour) {
  xcb_connection_t* c = state_->c;
  xcb_change_gc(c, state_->gc, XCB_GC_FOREGROUND, &colour);
  xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(state_->width),
                      static_cast<std::uint16_t>(state_->height)};
  xcb_poly_fill_rectangle(c, state_->window, state_->gc, 1, &all);
  state_->sync();
}

void TestWindow::resize(int width, int height) {
  state_->width = width;
  state_->height = height;
  std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(state_->c, state_->window,
                       XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  state_->sync();
}

void TestWindow::unmap() {
  xcb_unmap_window(state_->c, state_->window);
  state_->sync();
}

void TestWindow::map() {
  xcb_map_window(state_->c, state_->window);
  state_->sync();
}

void TestWindow::close() {
  if (!state_->open) return;
  state_->open = false;
  xcb_free_gc(state_->c, state_->gc);
  xcb_destroy_window(state_->c, state_->window);
  state_->sync();
}

}  // namespace pindrel::testing
