/*
 * Builds the frameless window, places it and shows or hides it, talking to the X server directly
 * for what Qt is not asked to do. PanelController owns the window, and Qt's parenting owns the
 * content inside it. The first show() that finds a screen sets the position and later ones leave
 * it alone. Without an X connection the all-desktops request is skipped and no mask is set.
 */
#include "shell/panel_window.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>

#include "shell/x11.h"

namespace pindrel::shell {
namespace {

// On every desktop: the property before the window is mapped, and the request to the window
// manager once it is (EWMH _NET_WM_DESKTOP, 0xFFFFFFFF).
void setOnAllDesktops(QWidget& window) {
  xcb_connection_t* connection = x11::connection();
  if (connection == nullptr) return;
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t desktop = x11::atom(connection, "_NET_WM_DESKTOP");
  const uint32_t all = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = desktop;
  message.data.data32[0] = all;
  message.data.data32[1] = 2;  // from a pager-like source: the user's wish
  // Sent to the root window with the substructure masks, since that is where a window manager
  // listens for such requests.
  xcb_send_event(connection, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  // xcb only queues requests; without the flush they could wait in its buffer.
  xcb_flush(connection);
}

}  // namespace

QRegion roundedRegion(QSize size, int radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
  return QRegion(path.toFillPolygon().toPolygon());
}

QPoint panelOrigin(const QRect& available, QSize panel) {
  // On an available area of 1920 by 1040 starting at (0, 40), a 360 wide panel goes to x = 0 +
  // 1920 - 360 - 12 = 1548 and y = 40 + 8 = 48.
  return {available.x() + available.width() - panel.width() - 12, available.y() + 8};
}

bool compositorRunning() {
  xcb_connection_t* connection = x11::connection();
  if (connection == nullptr) return true;  // not X11: the platform composites
  const xcb_atom_t selection = x11::atom(connection, "_NET_WM_CM_S0");
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  // No reply counts as no compositor; std::free accepts the null that stands for it.
  const bool running = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  return running;
}

FloatingPanel::FloatingPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kPanelSize);
  setWindowTitle("Pindrel Recorder");
}

PanelController::PanelController(std::unique_ptr<QWidget> content) : panel_(std::make_unique<FloatingPanel>()) {
  auto* layout = new QVBoxLayout(panel_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  if (content) layout->addWidget(content.release());
  if (!compositorRunning()) panel_->setMask(roundedRegion(kPanelSize, kPanelCornerRadius));
}

PanelController::~PanelController() = default;

void PanelController::show() {
  if (!placed_) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      panel_->move(panelOrigin(screen->availableGeometry(), panel_->size()));
      // Set only when a screen was found, so a show() without one leaves the placing to the next.
      placed_ = true;
    }
  }
  // Read before show(), which creates the native window and so sets the attribute.
  const bool firstMap = !panel_->testAttribute(Qt::WA_WState_Created);
  panel_->show();
  panel_->raise();
  if (firstMap) setOnAllDesktops(*panel_);
  if (onVisibilityChange) onVisibilityChange(true);
}

void PanelController::hide() {
  panel_->hide();
  if (onVisibilityChange) onVisibilityChange(false);
}

bool PanelController::isVisible() const { return panel_->isVisible(); }

void PanelController::setTaskbarEntry(bool entry) {
  if (entry == taskbarEntry_) return;
  taskbarEntry_ = entry;
  // Both are read before the flags change, because setWindowFlags() hides the window.
  const bool visible = panel_->isVisible();
  const QPoint at = panel_->pos();
  // New flags take the window down; it comes back where it was, as it was.
  panel_->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | (entry ? Qt::Window : Qt::Tool));
  panel_->move(at);
  if (visible) {
    // Goes straight to the widget, so onVisibilityChange is not told of a hide and show that leave
    // the visibility as it was.
    panel_->show();
    setOnAllDesktops(*panel_);
  }
}

}  // namespace pindrel::shell
