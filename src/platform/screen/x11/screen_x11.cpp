// The screen layer on X11: windows from the window manager's stacking list (the root's children
// when no window manager runs), and one thread per stream that grabs its window whenever Damage
// says it changed.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/res.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/runtime/check.h"
#include "platform/desktop/process_identity.h"
#include "platform/runtime/report.h"
#include "platform/screen/screen.h"
#include "platform/screen/x11/x11_display.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

namespace pindrel::platform {
namespace {

using x11::Display;
using x11::Reply;

// Layers of windows kept above normal ones, in the order a window server stacks them.
constexpr int kLayerFloating = 3;
constexpr int kLayerDock = 20;
constexpr int kLayerPopUp = 101;

// Longest property read, in 32-bit units: titles beyond 4 KiB are cut.
constexpr std::uint32_t kPropertyLimit = 1024;

// Latin-1 codes are also Unicode code points, so a byte from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9. ASCII passes unchanged.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The view points into the reply and must not outlive it. A property that is not set has format 0
// and comes out empty, just like a failed request.
std::string_view propertyBytes(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

// Copies the values, so the result may outlive the reply. xcb gives the length in bytes: three
// atoms are 12 bytes, hence the division by four.
std::vector<std::uint32_t> propertyWords(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32) return {};
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  return {words, words + xcb_get_property_value_length(reply) / 4};
}

// What one window's listing needs, asked for in one batch so that the answers share round trips.
struct WindowQuery {
  xcb_window_t id;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_get_property_cookie_t netName, name, pid, state, type, windowClass, machine;
  std::optional<xcb_res_query_client_ids_cookie_t> connection;  // with X-Resource 1.2
};

// The process of the connection that made `window`, as the server sees it; absent for clients
// on other machines.
std::optional<int> connectionProcess(xcb_res_query_client_ids_reply_t* reply) {
  if (reply == nullptr) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
    // Accepted only when it fits a positive int; otherwise the next entry is tried.
    if (pid > 0 && pid <= 0x7fffffffu) return static_cast<int>(pid);
  }
  return std::nullopt;
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  X11ScreenCapture(ProcessAppLookup lookup, std::optional<std::string> display)
      : lookup_(std::move(lookup)), displayName_(std::move(display)), hostName_(localHostName()) {}

  bool captureAllowed() override {
    MutexLock lock(mutex_);
    // Having a connection is the whole test, so asking may open one, or replace one that broke.
    return connectLocked() != nullptr;
  }

  std::vector<ScreenWindow> shareableWindows() override {
    MutexLock lock(mutex_);
    Display* display = connectLocked();
    if (display == nullptr) throw ScreenError("No X display is available");
    std::vector<ScreenWindow> windows = listLocked(*display);
    // Asked after the listing, because a lost connection makes replies come back null, which
    // listLocked() takes for windows that have gone. Without this check a cut-off list would pass
    // for a complete one.
    if (display->broken()) throw ScreenError("The connection to the X display was lost");
    return windows;
  }

  std::unique_ptr<WindowStream> makeStream(const ScreenWindow& window,
                                           const StreamConfiguration& config, Executor& output,
                                           StreamDelegate& delegate) override;

 private:
  Display* connectLocked() REQUIRES(mutex_) {
    // The connection is kept between calls and replaced once it has broken, so a restarted display
    // is picked up by the next call.
    if (display_ && !display_->broken()) return display_.get();
    display_ = Display::open(displayName_);
    bool missing = display_ == nullptr;
    // Asked anew for each connection, since another server may answer differently. After a failed
    // open the old answer stays but goes unused, as callers stop at the null pointer.
    if (display_) hasResources_ = queryResources(*display_);
    // Only a change is reported. reportedMissing_ starts false, so a first success is silent,
    // repeated failures report once, and a success after them is announced.
    if (missing != reportedMissing_) {
      reportedMissing_ = missing;
      report(missing ? "Screen: no X display; windows cannot be listed or captured"
                     : "Screen: X display open");
    }
    return display_.get();
  }

  static bool queryResources(Display& display) {
    xcb_connection_t* c = display.connection();
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
    // Checked before the version is asked for: a request to an extension the server lacks puts the
    // whole xcb connection into an error state.
    if (res == nullptr || !res->present) return false;
    Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    // Client pids came with 1.2.
    return version && (version->server_major > 1 ||
                       (version->server_major == 1 && version->server_minor >= 2));
  }

  std::vector<xcb_window_t> topLevelWindows(Display& display) {
    xcb_connection_t* c = display.connection();
    xcb_atom_t stacking = display.atom("_NET_CLIENT_LIST_STACKING");
    Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c,
        xcb_get_property(c, 0, display.root(), stacking, XCB_ATOM_WINDOW, 0, 1u << 16),
        nullptr));
    // A missing property, a failed request and an empty list all come out empty here and lead to
    // the fallback below.
    std::vector<std::uint32_t> ids = propertyWords(list.get());
    if (ids.empty()) {
      // No window manager: the root's children are the top-level windows.
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(c, xcb_query_tree(c, display.root()), nullptr));
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
      }
    }
    // Both lists run from bottom to top; callers get the frontmost first.
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  std::vector<ScreenWindow> listLocked(Display& display) {
    xcb_connection_t* c = display.connection();
    xcb_atom_t utf8 = display.atom("UTF8_STRING");
    xcb_atom_t netName = display.atom("_NET_WM_NAME");
    xcb_atom_t netPid = display.atom("_NET_WM_PID");
    xcb_atom_t netState = display.atom("_NET_WM_STATE");
    xcb_atom_t netType = display.atom("_NET_WM_WINDOW_TYPE");
    xcb_atom_t hidden = display.atom("_NET_WM_STATE_HIDDEN");
    xcb_atom_t above = display.atom("_NET_WM_STATE_ABOVE");
    auto typeAtom = [&](const char* suffix) {
      return display.atom((std::string("_NET_WM_WINDOW_TYPE_") + suffix).c_str());
    };
    xcb_atom_t typeNormal = typeAtom("NORMAL");
    xcb_atom_t typeDialog = typeAtom("DIALOG");
    xcb_atom_t typeDesktop = typeAtom("DESKTOP");
    xcb_atom_t typeDock = typeAtom("DOCK");
    xcb_atom_t typeToolbar = typeAtom("TOOLBAR");
    xcb_atom_t typeMenu = typeAtom("MENU");
    xcb_atom_t typeUtility = typeAtom("UTILITY");

    std::vector<WindowQuery> queries;
    for (xcb_window_t id : topLevelWindows(display)) {
      auto property = [&](xcb_atom_t atom, xcb_atom_t type) {
        // The 0 after the connection means the property is read without being deleted; it belongs
        // to another client.
        return xcb_get_property(c, 0, id, atom, type, 0, kPropertyLimit);
      };
      // Sends the requests without waiting for answers, so many windows cost few round trips. The
      // values must follow the order of WindowQuery's fields: the seven property cookies share one
      // type, so a swapped pair would compile and mix up the answers.
      queries.push_back({id, xcb_get_window_attributes(c, id), xcb_get_geometry(c, id),
                         property(netName, utf8), property(XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                         property(netPid, XCB_ATOM_CARDINAL), property(netState, XCB_ATOM_ATOM),
                         property(netType, XCB_ATOM_ATOM),
                         property(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                         property(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING), std::nullopt});
      // Sent only when the server speaks 1.2; otherwise `connection` stays absent and the window's
      // own claim is the only pid there is.
      if (hasResources_) {
        xcb_res_client_id_spec_t spec{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        queries.back().connection = xcb_res_query_client_ids(c, 1, &spec);
      }
    }

    std::vector<ScreenWindow> windows;
    for (const WindowQuery& q : queries) {
      // Every reply is collected, even for windows left out, so that none lingers in xcb.
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, q.attributes, nullptr));
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, q.geometry, nullptr));
      auto reply = [&](xcb_get_property_cookie_t cookie) {
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
      };
      auto netNameReply = reply(q.netName);
      auto nameReply = reply(q.name);
      auto pidReply = reply(q.pid);
      auto stateReply = reply(q.state);
      auto typeReply = reply(q.type);
      auto classReply = reply(q.windowClass);
      auto machineReply = reply(q.machine);
      Reply<xcb_res_query_client_ids_reply_t> connectionReply;
      if (q.connection) {
        connectionReply.reset(xcb_res_query_client_ids_reply(c, *q.connection, nullptr));
      }

      if (!attributes || !geometry) continue;  // gone in the meantime
      // Viewable means that the window and all its ancestors are mapped, so a mapped client inside
      // an unmapped frame is left out too.
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      std::vector<std::uint32_t> states = propertyWords(stateReply.get());
      // A window manager can mark a window hidden, for example when minimised, while it is still
      // mapped, so the map state alone does not settle it.
      if (std::find(states.begin(), states.end(), hidden) != states.end()) continue;
      std::vector<std::uint32_t> types = propertyWords(typeReply.get());
      if (std::find(types.begin(), types.end(), typeDesktop) != types.end()) continue;

      ScreenWindow window;
      window.id = q.id;
      window.width = geometry->width;
      window.height = geometry->height;
      window.layer = layerOf(attributes->override_redirect != 0, types, states, above,
                             {typeNormal, typeDialog}, {typeToolbar, typeMenu, typeUtility},
                             typeDock);
      // The UTF-8 name wins, then a WM_NAME that says it is UTF-8, and any other WM_NAME is read
      // as Latin-1. Type NONE means the property is not set, which leaves the title absent; a name
      // that is set but empty gives an empty title.
      if (netNameReply && netNameReply->type == utf8) {
        window.title = std::string(propertyBytes(netNameReply.get()));
      } else if (nameReply && nameReply->type == utf8) {
        window.title = std::string(propertyBytes(nameReply.get()));
      } else if (nameReply && nameReply->type != XCB_ATOM_NONE) {
        window.title = latin1ToUtf8(propertyBytes(nameReply.get()));
      }
      std::vector<std::uint32_t> claimedPid = propertyWords(pidReply.get());
      std::optional<int> claimed;
      // A pid of another machine (a window forwarded over ssh) names nothing here.
      std::string_view machine = propertyBytes(machineReply.get());
      // A window that names no machine counts as local. If our own host name could not be read,
      // hostName_ is empty and only such windows do.
      bool local = machine.empty() || machine == hostName_;
      if (local && !claimedPid.empty() && claimedPid[0] > 0 && claimedPid[0] <= 0x7fffffffu) {
        claimed = static_cast<int>(claimedPid[0]);
      }
      // Hands over both candidates: the pid the window claims for itself, absent when it is remote
      // or out of range, and the pid the server recorded for its connection.
      std::optional<int> pid = x11::ownerProcess(claimed, connectionProcess(connectionReply.get()),
                                                 x11::sharesOurPidNamespace);
      // The lookup runs with mutex_ held, so a slow one delays other listings. A process it does
      // not know leaves the window listed, without an owner.
      if (pid && lookup_) {
        if (std::optional<ScreenApp> app = lookup_(*pid)) {
          // An empty name is filled from the window's class, and from the bundle ID when there is
          // no class either.
          if (app->name.empty()) app->name = classNameOr(classReply.get(), app->bundleID);
          window.owner = std::move(*app);
        }
      }
      windows.push_back(std::move(window));
    }
    return windows;
  }

  static int layerOf(bool overrideRedirect, const std::vector<std::uint32_t>& types,
                     const std::vector<std::uint32_t>& states, xcb_atom_t above,
                     std::initializer_list<xcb_atom_t> normal,
                     std::initializer_list<xcb_atom_t> floating, xcb_atom_t dock) {
    // Override-redirect windows bypass the window manager, so their type and state are not
    // consulted.
    if (overrideRedirect) return kLayerPopUp;
    int layer = 0;
    // The first type the list names that we know decides; no type at all is a normal window.
    for (std::uint32_t type : types) {
      if (std::find(normal.begin(), normal.end(), type) != normal.end()) {
        layer = 0;
      } else if (std::find(floating.begin(), floating.end(), type) != floating.end()) {
        layer = kLayerFloating;
      } else if (type == dock) {
        layer = kLayerDock;
      } else {
        layer = kLayerPopUp;  // splash screens, notifications, menus of others
      }
      break;
    }
    // "Above" lifts a window from layer 0 only: a normal window goes to 3, while a dock that also
    // carries the state stays at 20.
    if (layer == 0 && std::find(states.begin(), states.end(), above) != states.end()) {
      layer = kLayerFloating;
    }
    return layer;
  }

  // WM_CLASS holds the instance and the class, each ended by a zero byte.
  static std::string classNameOr(const xcb_get_property_reply_t* reply, const std::string& fallback) {
    std::string_view bytes = propertyBytes(reply);
    // For the instance "files" and the class "Files", the first zero byte is at 5 and the class is
    // what lies between it and the next one. Without any zero byte, or with an empty class, the
    // fallback is used.
    std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return fallback;
    std::string_view rest = bytes.substr(end + 1);
    std::string_view cls = rest.substr(0, rest.find('\0'));
    return cls.empty() ? fallback : latin1ToUtf8(cls);
  }

  static std::string localHostName() {
    char name[256] = {};
    // One byte is held back because gethostname need not end a cut-off name with a zero; the array
    // starts zeroed, so the last byte always ends the string.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
  }

  ProcessAppLookup lookup_;
  std::optional<std::string> displayName_;
  std::string hostName_;
  Mutex mutex_;
  std::unique_ptr<Display> display_ GUARDED_BY(mutex_);
  bool reportedMissing_ GUARDED_BY(mutex_) = false;
  // Decides for each listing whether the server is asked for client pids; set together with
  // display_ in connectLocked().
  bool hasResources_ = false;         // X-Resource 1.2 on display_; guarded by mutex_
};

// ---------------------------------------------------------------------------------------------
// One window's stream

class X11WindowStream final : public WindowStream {
 public:
  // Touches no display yet; start() connects. The pool is sized by picturesOut, and the waiting
  // count is shared with queued work, which may run after the stream has gone.
  X11WindowStream(std::optional<std::string> displayName, xcb_window_t window,
                  const StreamConfiguration& config, Executor& output, StreamDelegate& delegate)
      : displayName_(std::move(displayName)),
        window_(window),
        config_(config),
        output_(output),
        delegate_(delegate),
        pool_(std::make_shared<media::PixelBufferPool>(media::PixelBufferPool::Config{
            config.width, config.height, config.picturesOut})),
        waiting_(std::make_shared<std::atomic<int>>(0)) {}

  ~X11WindowStream() override { stop(); }

  void start() override {
    PINDREL_DCHECK(!thread_.joinable() && !display_, "a window stream starts once");
    try {
      open();
    } catch (...) {
      // open() can throw with a connection, a grabber or a damage object already made; close()
      // releases whatever exists at that point.
      close();
      throw;
    }
    // Begins only after open() has succeeded, so the stream's thread finds the connection, grabber
    // and wake-up descriptor ready and needs no lock for them.
    thread_ = std::thread([this] {
      nameThisThread("screen.window");
      run();
    });
  }

  void stop() override {
    // A thread that ended on its own is still joinable and is joined here. A second call finds
    // nothing to join and a close() with nothing left to do. streamDidStop runs on that thread, so
    // it must not call stop(): a thread cannot join itself.
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // Makes wake_ readable, which ends a poll() even when its timeout is infinite. The value
      // stays in the eventfd, so a signal sent before the thread reaches poll() is not lost.
      [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    close();
  }

 private:
  void open() {
    // Each stream has its own connection, so its thread receives the events of its own window and
    // does not share a queue with listings or other streams.
    display_ = Display::open(displayName_);
    if (!display_) throw ScreenError("No X display is available");
    x11::Extensions extensions = x11::queryExtensions(*display_);
    damageEvent_ = extensions.damageEvent;
    xcb_connection_t* c = display_->connection();

    // Events are selected before the map state is read below. An unmap in between is then seen in
    // the state or arrives as an event; the other way round it could be missed by both.
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)));
    if (error) throw ScreenError("The window is no longer available");
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
    if (!attributes) throw ScreenError("The window is no longer available");
    mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;

    grabber_ = std::make_unique<x11::WindowGrabber>(*display_, extensions, window_, config_);
    damage_ = xcb_generate_id(c);
    // At this report level the server sends one notification when the damage stops being empty and
    // then stays quiet until it is subtracted, so a busy window does not flood the connection.
    error.reset(xcb_request_check(c, xcb_damage_create_checked(c, damage_, window_,
                                                               XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (error) {
      // The id was generated but names nothing on the server, so it is cleared to keep close()
      // from destroying it.
      damage_ = 0;
      throw ScreenError("The window's changes cannot be followed");
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw ScreenError("Cannot make the capture's wake-up signal");
  }

  void close() {
    // Needs a working connection, so it comes before the display goes; on a broken one there is
    // nobody to tell.
    if (display_ && !display_->broken() && damage_ != 0) {
      xcb_damage_destroy(display_->connection(), damage_);
    }
    damage_ = 0;
    // Goes before the display, which it was constructed with.
    grabber_.reset();
    display_.reset();
    if (wake_ >= 0) ::close(wake_);
    // Resetting the descriptor makes another close() harmless; a stale number could by then belong
    // to a different file.
    wake_ = -1;
  }

  // On the stream's thread.
  void run() {
    xcb_connection_t* c = display_->connection();
    auto next = std::chrono::steady_clock::now();
    bool damaged = true;  // the first picture comes at once
    for (;;) {
      bool closed = false;
      // Takes every pending event before any decision, so several changes in a row end in one
      // picture, taken with the latest map state and size.
      while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        handle(*event, damaged, closed);
      }
      if (closed) {
        // Each streamDidStop in this loop is followed by a return, so the delegate hears of the
        // end once and no picture is handed over after it.
        delegate_.streamDidStop("The window was closed");
        return;
      }
      if (display_->broken()) {
        delegate_.streamDidStop("The connection to the X display was lost");
        return;
      }
      int timeout = -1;
      // Damage to an unmapped window stays noted but sets no timeout: the thread sleeps until the
      // window is mapped again or the stream is stopped.
      if (damaged && mapped_) {
        auto now = std::chrono::steady_clock::now();
        // Only this thread raises the count and receivers only lower it, so testing first and
        // adding later cannot go past queueDepth.
        if (now >= next && waiting_->load() < config_.queueDepth) {
          // Cleared, and the damage subtracted, before the grab: a change made during the grab
          // then raises damage again and gets its own picture. Done afterwards, that change would
          // be wiped out unseen.
          damaged = false;
          // Counted from this picture and not from the previous deadline, so a delay is not
          // followed by a burst to catch up.
          next = now + config_.minimumFrameInterval;
          // What changes from here on comes in a fresh notification.
          xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
          grabAndHandOn();
          // Back to the event loop rather than on to poll(): while the grab waited for replies,
          // xcb may have read events into its own queue, and the socket would not show those as
          // readable.
          continue;
        }
        // Past the deadline the only obstacle is a full queue. Receivers send no signal when they
        // take a picture, so the count is looked at again after one interval.
        auto wait = now >= next ? config_.minimumFrameInterval : next - now;
        // Rounded up, because waking before the deadline would only mean another wait. With the
        // default interval of about 33.3 ms and 10 ms gone, 23.3 ms remain and poll() gets 24.
        timeout = static_cast<int>(
            std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      }
      // Requests such as the damage subtraction may still sit in xcb's output buffer. Sleeping
      // without sending them could mean waiting for a notification the server has no cause to
      // send.
      xcb_flush(c);
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        delegate_.streamDidStop("The capture could not wait for the X display");
        return;
      }
      // The owner asked for the end, so the delegate is not told. The X socket's own result needs
      // no look: the next round reads its events and notices a broken connection.
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }

  void handle(const xcb_generic_event_t& event, bool& damaged, bool& closed) {
    // The top bit marks events sent by another client with SendEvent; masking it off lets those
    // through as the same type, such as the ConfigureNotify a window manager sends for a move.
    std::uint8_t type = event.response_type & 0x7f;
    // The extension's event base is known only at run time, so this cannot be a case of the
    // switch.
    if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      damaged = true;
      return;
    }
    switch (type) {
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == window_) {
          closed = true;
        }
        break;
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window_) {
          mapped_ = false;
        }
        break;
      case XCB_MAP_NOTIFY:
        if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window_) {
          // Damage is set by hand, so that a picture follows the mapping even if the window draws
          // nothing new; refresh() runs first because run() grabs after all events are handled.
          mapped_ = true;
          grabber_->refresh();
          damaged = true;
        }
        break;
      case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // Moves arrive as the same event and are ignored while the size stays the same. The stored
        // size starts at 0 by 0, so the first event for the window counts as a change of size even
        // if it only moved.
        if (configure.window == window_ && (configure.width != width_ || configure.height != height_)) {
          width_ = configure.width;
          height_ = configure.height;
          grabber_->refresh();
          damaged = true;
        }
        break;
      }
      default:
        break;  // errors of unchecked requests on a window going away; its DestroyNotify follows
    }
  }

  void grabAndHandOn() {
    // A second limit beside queueDepth: that one counts pictures waiting in the executor, while
    // the pool also counts those receivers keep after taking them. By default these are 6 and 16.
    std::shared_ptr<media::PixelBuffer> picture = pool_->take();
    if (!picture) return;  // the receivers still hold every picture: this change is skipped
    if (!grabber_->grab(picture->data(), static_cast<int>(picture->bytesPerRow()))) return;
    // Raised before the hand-over, because the executor may run the work at once and lower the
    // count before async() returns.
    waiting_->fetch_add(1);
    StreamFrame frame{FrameStatus::complete, std::move(picture)};
    // Captures the delegate and the shared count, not the stream, so work still queued after
    // stop() does not touch a destroyed stream. The delegate must outlast that work.
    output_.async([delegate = &delegate_, waiting = waiting_, frame = std::move(frame)]() mutable {
      // Lowered before the delegate is called, so a picture being worked on no longer counts as
      // waiting and the next one can be queued meanwhile.
      waiting->fetch_sub(1);
      delegate->streamDidOutput(std::move(frame));
    });
  }

  std::optional<std::string> displayName_;
  xcb_window_t window_;
  StreamConfiguration config_;
  Executor& output_;
  StreamDelegate& delegate_;
  std::shared_ptr<media::PixelBufferPool> pool_;
  std::shared_ptr<std::atomic<int>> waiting_;  // pictures handed to output_ and not yet taken

  // Set up by start() on the calling thread, then used only by the stream's thread until stop()
  // has joined it.
  std::unique_ptr<Display> display_;
  std::unique_ptr<x11::WindowGrabber> grabber_;
  std::uint32_t damage_ = 0;
  std::uint8_t damageEvent_ = 0;
  int wake_ = -1;
  bool mapped_ = false;
  int width_ = 0;
  int height_ = 0;
  std::thread thread_;
};

std::unique_ptr<WindowStream> X11ScreenCapture::makeStream(const ScreenWindow& window,
                                                           const StreamConfiguration& config,
                                                           Executor& output,
                                                           StreamDelegate& delegate) {
  // Needs no lock: displayName_ does not change after construction, and the stream opens its own
  // connection in start(), where a window that has gone is found out.
  return std::make_unique<X11WindowStream>(displayName_, window.id, config, output, delegate);
}

}  // namespace

ProcessAppLookup processIdentityLookup() {
  // The identity object lives inside the returned function and serves all its calls. A pid without
  // a bundle ID gives no application, which leaves the window's owner absent.
  return [identity = ProcessIdentity()](int pid) -> std::optional<ScreenApp> {
    std::string bundleID = identity.bundleID(pid);
    if (bundleID.empty()) return std::nullopt;
    // The empty name is the signal for listLocked() to take the name from the window's class.
    return ScreenApp{std::move(bundleID), ""};
  };
}

std::unique_ptr<ScreenCapture> makeX11ScreenCapture(ProcessAppLookup lookup,
                                                    std::optional<std::string> display) {
  // Opens nothing yet, so it succeeds without a display too; the first listing or permission check
  // tries to connect.
  return std::make_unique<X11ScreenCapture>(std::move(lookup), std::move(display));
}

}  // namespace pindrel::platform
