/*
 * Opens an X11 connection, finds out which extensions the server offers, and copies one window's
 * picture, cursor included, into a caller's buffer. Callers open a Display, pass it to
 * queryExtensions, and give both to a WindowGrabber, which keeps a reference to the Display and so
 * must go before it. Each grab sends the cursor requests, lets readImage fill a buffer from shared
 * memory or the socket, draws the cursor there, and scales the result out. A failed grab returns
 * false and can be tried again; only setup problems throw.
 */
#include "platform/screen/x11/x11_display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/media/picture_scale.h"

namespace pindrel::platform::x11 {

// xcb allocates replies with malloc, so they must go back through free, not delete.
void FreeDeleter::operator()(void* p) const { std::free(p); }

struct Display::Atoms {
  // The transparent std::less<> lets atom() search with a plain C string without building a
  // std::string first.
  std::map<std::string, xcb_atom_t, std::less<>> known;
};

std::unique_ptr<Display> Display::open(const std::optional<std::string>& name) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(name ? name->c_str() : nullptr, &screenNumber);
  // xcb_connect does not return null on failure but a connection in an error state, which still
  // has to be disconnected.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // A display name such as ":0.1" yields screenNumber 1, so the iterator moves one step. A number
  // past the last screen leaves rem at 0, which is refused below.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::unique_ptr<Display>(new Display(connection, it.data->root));
}

Display::Display(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root), atoms_(std::make_unique<Atoms>()) {}

Display::~Display() { xcb_disconnect(connection_); }

int Display::bitsPerPixel(int depth) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

// Answers come from the cache after the first round trip. The 0 passed to xcb_intern_atom makes
// the server create a missing atom, so XCB_ATOM_NONE here means the request failed; it is not
// cached, and the next call asks again.
xcb_atom_t Display::atom(const char* name) {
  if (auto found = atoms_->known.find(name); found != atoms_->known.end()) return found->second;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  if (value != XCB_ATOM_NONE) atoms_->known.emplace(name, value);
  return value;
}

std::optional<int> ownerProcess(std::optional<int> claimed, std::optional<int> connection,
                                const std::function<bool(int pid)>& sharesOurPidNamespace) {
  if (!claimed) return std::nullopt;
  // The namespace check comes last, so it runs only when the two pids differ. With claimed 42 and
  // connection 9000 in another namespace the result is 9000; if 9000 shares our namespace, the
  // claimed 42 stands.
  if (connection && *connection != *claimed && !sharesOurPidNamespace(*connection)) {
    return connection;
  }
  return claimed;
}

bool sharesOurPidNamespace(int pid) {
  std::error_code error;
  // The link's text identifies the namespace, so equal texts mean the same one. An unreadable link
  // counts as shared, which makes ownerProcess keep the claimed pid.
  auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
  if (error) return true;
  auto ours = std::filesystem::read_symlink("/proc/self/ns/pid", error);
  return error || theirs == ours;
}

Extensions queryExtensions(Display& display) {
  xcb_connection_t* c = display.connection();
  Extensions found;
  // XFixes must be initialised before Damage uses its regions.
  Reply<xcb_xfixes_query_version_reply_t> xfixes(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!xfixes || xfixes->major_version < 2) {
    throw ScreenError("The X server has no XFixes extension");
  }
  // This data belongs to the connection's cache and must not be freed, hence a raw pointer rather
  // than a Reply.
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  Reply<xcb_damage_query_version_reply_t> damageVersion;
  // Sending a request of an extension the server lacks puts the whole xcb connection into an error
  // state, so presence is checked before each version query.
  if (damage && damage->present) {
    damageVersion.reset(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  }
  if (!damageVersion) throw ScreenError("The X server has no Damage extension");
  found.damageEvent = damage->first_event;

  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  if (composite && composite->present) {
    Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
        c, xcb_composite_query_version(c, 0, 4), nullptr));
    // Naming a window's pixmap came with 0.2.
    found.composite = version && (version->major_version > 0 || version->minor_version >= 2);
  }
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm && shm->present) {
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // Any answer is enough here; whether the server can really attach our memory shows only in
    // readImage.
    found.shm = static_cast<bool>(version);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// WindowGrabber

WindowGrabber::WindowGrabber(Display& display, const Extensions& extensions, xcb_window_t window,
                             const StreamConfiguration& config)
    : display_(display), extensions_(extensions), window_(window), config_(config) {
  xcb_connection_t* c = display_.connection();
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
  if (!geometry) throw ScreenError("The window is no longer available");
  depth_ = geometry->depth;
  // readImage and grab count four bytes a pixel throughout. This check comes before the redirect
  // because a throwing constructor skips the destructor, which would leave the redirect in place.
  if (display_.bitsPerPixel(depth_) != 32) {
    throw ScreenError("Windows of depth " + std::to_string(depth_) + " cannot be captured");
  }
  if (extensions_.composite) {
    // Automatic redirection keeps the window on screen as before and only adds the off-screen
    // copy; several clients may ask for it at once.
    xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  refresh();
}

WindowGrabber::~WindowGrabber() {
  releasePixmap();
  releaseSegment();
  if (extensions_.composite && !display_.broken()) {
    xcb_composite_unredirect_window(display_.connection(), window_,
                                    XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(display_.connection());
  }
}

void WindowGrabber::refresh() {
  xcb_connection_t* c = display_.connection();
  // A pixmap name stays bound to the contents it was given for, so after a resize the old one
  // would keep showing the old picture.
  releasePixmap();
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
  if (!geometry) {
    // A zero size makes readImage give up without asking the server.
    width_ = height_ = 0;
    return;
  }
  width_ = geometry->width;
  height_ = geometry->height;
  if (!extensions_.composite) return;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Fails while the window is unmapped; the next map names it again.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap)));
  if (!error) pixmap_ = pixmap;
}

void WindowGrabber::releasePixmap() {
  if (pixmap_ != 0) {
    xcb_free_pixmap(display_.connection(), pixmap_);
    pixmap_ = 0;
  }
}

void WindowGrabber::releaseSegment() {
  if (segment_ != 0) {
    xcb_shm_detach(display_.connection(), segment_);
    segment_ = 0;
  }
  if (shared_ != nullptr) {
    ::shmdt(shared_);
    shared_ = nullptr;
    sharedSize_ = 0;
  }
}

// On success pixels_ points at rows of width_ * 4 bytes, in shared_ or copied_, valid until the
// next read or release.
bool WindowGrabber::readImage() {
  xcb_connection_t* c = display_.connection();
  if (width_ <= 0 || height_ <= 0) return false;
  if (extensions_.composite && pixmap_ == 0) {
    refresh();
    if (pixmap_ == 0) return false;
  }
  xcb_drawable_t drawable = pixmap_ != 0 ? pixmap_ : window_;
  auto w = static_cast<std::uint16_t>(width_);
  auto h = static_cast<std::uint16_t>(height_);
  std::size_t size = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;

  // The segment only grows: one made for 800 × 600 (1,920,000 bytes) also serves 640 × 480
  // (1,228,800 bytes).
  if (extensions_.shm && sharedSize_ < size) {
    releaseSegment();
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* mapped = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (mapped != reinterpret_cast<void*>(-1)) {
      std::uint32_t segment = xcb_generate_id(c);
      // The checked request waits for the server's verdict, so the server has attached before the
      // segment is marked for removal below. The last argument, 0, asks for write access, which
      // the server needs to store the picture.
      Reply<xcb_generic_error_t> error(
          xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
      if (!error) {
        shared_ = static_cast<std::uint8_t*>(mapped);
        sharedSize_ = size;
        segment_ = segment;
      } else {
        ::shmdt(mapped);
      }
    }
    // Marked for removal at once: it goes when both sides have detached, even after a crash.
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    // A server on another machine cannot share memory with us: use the socket from now on.
    if (segment_ == 0) extensions_.shm = false;
  }

  if (extensions_.shm) {
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, drawable, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        nullptr));
    if (!reply) return false;
    pixels_ = shared_;
    return true;
  }
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, w, h, ~0u), nullptr));
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) {
    return false;
  }
  // The data lies inside the reply, which is freed on return, so it is copied.
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  copied_.assign(data, data + size);
  pixels_ = copied_.data();
  return true;
}

bool WindowGrabber::grab(std::uint8_t* dst, int stride) {
  xcb_connection_t* c = display_.connection();
  // Sent before the picture is read, so that the three answers travel together.
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorCookie;
  std::optional<xcb_translate_coordinates_cookie_t> originCookie;
  if (config_.showsCursor) {
    cursorCookie = xcb_xfixes_get_cursor_image(c);
    originCookie = xcb_translate_coordinates(c, window_, display_.root(), 0, 0);
  }
  // readImage may call refresh and change width_ and height_, so the size is used only after it.
  bool read = readImage();
  Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
  Reply<xcb_translate_coordinates_reply_t> origin;
  if (cursorCookie) {
    cursor.reset(xcb_xfixes_get_cursor_image_reply(c, *cursorCookie, nullptr));
    origin.reset(xcb_translate_coordinates_reply(c, *originCookie, nullptr));
  }
  // Checked only now, so that the cursor replies are collected even when the read failed;
  // otherwise they would pile up in the connection.
  if (!read) return false;
  auto* pixels = const_cast<std::uint8_t*>(pixels_);  // our own copy or our shared segment
  if (cursor && origin) {
    // The cursor's position is that of its hotspot on the root window. With x 500, xhot 4 and the
    // window's origin at 300, its left edge lands at 196 in the picture.
    drawCursor(pixels, width_ * 4, width_, height_, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()),
               cursor->width, cursor->height, cursor->x - cursor->xhot - origin->dst_x,
               cursor->y - cursor->yhot - origin->dst_y);
  }
  scaleToFit(pixels, width_ * 4, width_, height_, dst, stride, config_.width, config_.height);
  return true;
}

}  // namespace pindrel::platform::x11
