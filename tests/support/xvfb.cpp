#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

void endProcess(pid_t pid, int signal = SIGTERM) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);

  // -displayfd: the server picks a free display number and writes it there once it is ready.
  std::vector<std::string> args = {"Xvfb",   "-displayfd", std::to_string(ready[1]),
                                    "-screen", "0",         screen,
                                    "-nolisten", "tcp",     "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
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
  if (pid_ < 0) {
    ::close(ready[0]);
    throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(forkError));
  }

  std::string number;
  pollfd fd{ready[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    if (::poll(&fd, 1, kStartTimeoutMs) <= 0) break;
    char buf[32];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    endProcess(pid_);
    throw std::runtime_error("Xvfb did not become ready");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) endProcess(pid_);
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
