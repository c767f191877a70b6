/*
 * Keeps the tray item in step with the recording and shows short hints near the tray. update turns
 * a phase and clock into a StatusTitle and passes on label, tooltip and icon only when that title
 * differs from the one in title_. Clicks and menu requests come back through the callbacks set on
 * item_ in the constructor. A hint lives in hint_ and ends by a click, by its timer or by a later
 * hint, each of which resets that pointer.
 */
#include "shell/status_item.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/runtime/localization.h"
#include "ui/mark.h"
#include "ui/palette.h"

namespace pindrel::shell {
namespace {

constexpr auto kHintTime = std::chrono::seconds(6);
// The hint's place: the top right of the screen, where most desktops keep their tray.
constexpr int kHintRightMargin = 12;
constexpr int kHintTopMargin = 8;

class HintWindow final : public QWidget {
 public:
  HintWindow(const QString& text, std::function<void()> onClick)
      : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        onClick_(std::move(onClick)) {
    // Keeps the keyboard focus in the window the user is working in when the hint appears.
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);
    auto* arrow = new QLabel(QString::fromUtf8("\u2191"), this);
    QFont bold = arrow->font();
    bold.setPointSize(13);
    bold.setWeight(QFont::DemiBold);
    arrow->setFont(bold);
    auto* label = new QLabel(text, this);
    // Without this, QLabel guesses the format and could take a text with tags in it for rich text.
    label->setTextFormat(Qt::PlainText);
    QFont plain = label->font();
    plain.setPointSize(13);
    label->setFont(plain);
    layout->addWidget(arrow);
    layout->addWidget(label);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    // The callback resets hint_, which destroys the Hint while this handler is still running. That
    // works because the window, and onClick_ with it, is deleted later by the event loop.
    if (onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

struct StatusItemController::Hint {
  HintWindow* window = nullptr;  // deleted later: a click on it ends it from its own event
  // Tells a pending timer whether its hint is still the one shown. The timer holds it weakly, so
  // it also expires along with the Hint.
  std::shared_ptr<bool> current = std::make_shared<bool>(true);
  ~Hint() {
    *current = false;
    if (window) {
      // Hidden at once, since the deletion waits until control is back in the event loop.
      window->hide();
      window->deleteLater();
    }
  }
};

QImage trayIcon(StatusTitle::Dot dot, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The template mark in the light grey of the panel's dark scheme: most tray bars are dark, and
  // the protocol's hosts draw pixmaps as they are.
  QImage mark = ui::mark::menuBarImage(pixels / 16.0);
  QPainter tint(&mark);
  // SourceIn keeps the mark's alpha and replaces its colour, so the fill recolours the shape and
  // leaves the transparent parts transparent.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(mark.rect(), ui::Palette{true}.textGrey().color());
  tint.end();
  const QRectF target((pixels - mark.width()) / 2.0, (pixels - mark.height()) / 2.0, mark.width(), mark.height());
  painter.drawImage(target, mark);
  if (dot != StatusTitle::Dot::none) {
    const auto colour = dot == StatusTitle::Dot::red ? ui::Palette::red : ui::Palette::amber;
    // At 22 pixels the dot is 9.9 wide and runs from 11.6 to 21.5; half of the 1 pixel outline
    // then reaches the image's edge at 22.
    const double size = pixels * 0.45;
    painter.setPen(QPen(QColor(0, 0, 0, 160), pixels / 22.0));
    painter.setBrush(colour.color());
    painter.drawEllipse(QRectF(pixels - size - 0.5, pixels - size - 0.5, size, size));
  }
  return image;
}

// mainMenu is copied into mainMenu_ before it is moved into item_. Members are initialised in the
// order of their declaration, so mainMenu_ must stay declared ahead of item_.
StatusItemController::StatusItemController(QDBusConnection bus, platform::MainLoop& mainLoop,
                                           std::function<ui::MenuEntries()> mainMenu,
                                           std::function<void()> onClick)
    : mainLoop_(mainLoop), mainMenu_(mainMenu), item_(std::move(bus), std::move(mainMenu)) {
  item_.onActivate = std::move(onClick);
  // Hosts that leave the menu to the item ask for it here.
  item_.onContextMenu = [this](QPoint at) {
    const auto menu = ui::makeQMenu(mainMenu_ ? mainMenu_() : ui::MenuEntries{});
    menu->exec(at);
  };
  item_.start();
  update(TrayPhase::idle, 0);
}

// Defined here because the unique_ptr needs the complete Hint type to delete it, and the header
// only declares it.
StatusItemController::~StatusItemController() = default;

void StatusItemController::update(TrayPhase phase, std::int64_t seconds) {
  const StatusTitle title = statusTitle(phase, seconds);
  if (title == title_) return;
  // Drawing the icon is skipped while just the clock advances. The first update goes from no dot
  // to no dot, so the check for missing pixmaps is what gives the item its first icon.
  const bool dotChanged = title.dot != title_.dot || item_.iconPixmaps().isEmpty();
  title_ = title;
  const QString line = QString::fromStdString(titleLine(title));
  // The guide keeps the host's space steady while the clock runs.
  item_.setLabel(line, line.isEmpty() ? QString() : QString::fromStdString(titleLine({title.dot, "00:00:00"})));
  item_.setToolTip(QString::fromStdString(platform::localized("Pindrel Recorder")), line);
  if (dotChanged) item_.setIcon({trayIcon(title.dot, 22), trayIcon(title.dot, 44)});
}

bool StatusItemController::isHidden() const {
  return !item_.hostPresent() && !QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItemController::showHint(const std::string& text) {
  hint_.reset();
  auto hint = std::make_unique<Hint>();
  hint->window = new HintWindow(QString::fromStdString(text), [this] { hint_.reset(); });
  hint->window->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is the last pixel inside the area, hence the 1. With an area from 0 to 1919
    // and a hint 200 wide, x is 1708 and the hint ends at 1907, leaving 12 pixels free.
    hint->window->move(area.right() - hint->window->width() - kHintRightMargin + 1, area.top() + kHintTopMargin);
  }
  hint->window->show();
  std::weak_ptr<bool> current = hint->current;
  hint_ = std::move(hint);
  // If the hint was replaced or the controller destroyed meanwhile, the token has expired and
  // neither `this` nor a later hint is touched.
  mainLoop_.postAfter(kHintTime, [this, current] {
    if (const auto alive = current.lock(); alive && *alive) hint_.reset();
  });
}

}  // namespace pindrel::shell
