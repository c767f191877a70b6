// The tray item against the StatusNotifierWatcher double, read over the bus as a tray host would.

#include "shell/status_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QMouseEvent>
#include <QWidget>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QtEndian>

#include "platform/runtime/virtual_time.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "ui/qt_main_loop.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

// A tray host's side: its own connection to the bus, and its calls answered while the test's
// main thread keeps the application's objects running.
class HostSide {
 public:
  // Qt keeps bus connections by name, and a name already in use would give back the existing
  // connection. The counter gives each host a name, and so a connection, of its own.
  HostSide(const std::string& address, QString service) : service_(std::move(service)) {
    static int hosts = 0;
    name_ = QString("tray-host-%1").arg(++hosts);
    QDBusConnection::connectToBus(QString::fromStdString(address), name_);
  }
  ~HostSide() { QDBusConnection::disconnectFromBus(name_); }
  QDBusConnection bus() const { return QDBusConnection(name_); }

  // An error reply gives an invalid QVariant, which the tests then see as an empty string, false
  // or 0. The value arrives wrapped in a D-Bus variant and is unwrapped here.
  QVariant property(const char* name) const {
    QDBusMessage get = QDBusMessage::createMethodCall(service_, "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("org.kde.StatusNotifierItem") << QString(name);
    // The item being asked lives in this same thread. BlockWithGui keeps events running during the
    // wait; a plain blocking call would stop the item from answering until the call timed out.
    const QDBusMessage reply = bus().call(get, QDBus::BlockWithGui);
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }
  // The reply is handed back as it came, errors included, so a caller that needs the result checks
  // its type first.
  QDBusMessage call(const char* path, const char* interface, const char* method, QVariantList args) const {
    QDBusMessage message = QDBusMessage::createMethodCall(service_, path, interface, method);
    message.setArguments(args);
    return bus().call(message, QDBus::BlockWithGui);
  }

 private:
  QString service_;
  QString name_;
};

// The order of the members matters: status takes the session's bus and the loop, and host needs
// the service name of the finished status. They are destroyed in reverse, so the host's connection
// goes first and the session outlives both.
class TrayTest : public ::testing::Test {
 protected:
  // The options are a parameter because the session starts before any constructor body runs: a
  // derived fixture can change them only through here.
  explicit TrayTest(testing::DesktopSession::Options options = {}) : session(home, options) {
    tray::registerTrayTypes();
  }

  // Each call counts as one build, which lets a test tell when the menu is made anew. The five
  // entries cover a header, a radio choice, a separator, a check mark and a plain item.
  ui::MenuEntries menu() {
    ++builds;
    return {ui::MenuEntry::header("Microphone"),
            ui::MenuEntry::choice("Q&A_mic", true, [&] { trace += "mic;"; }),
            ui::MenuEntry::separator(),
            ui::MenuEntry::toggle("Keep a copy on this Mac", false, [&] { trace += "keep;"; }),
            ui::MenuEntry::item("Quit Pindrel Recorder", [&] { trace += "quit;"; })};
  }

  testing::TempHome home;
  testing::DesktopSession session;
  ui::QtMainLoop loop{platform::systemClock()};
  std::string trace;
  int builds = 0;
  StatusItemController status{session.bus(), loop, [this] { return menu(); }, [this] { trace += "click;"; }};
  HostSide host{session.busAddress(), status.item().serviceName()};
};

TEST_F(TrayTest, RegistersWithItsIconTooltipAndMenuAndCountsAsVisible) {
  // Registration travels over the bus, so its effects are waited for and not expected at once.
  ASSERT_TRUE(testing::spinUntil([&] { return !session.trayItems().isEmpty(); }));
  EXPECT_TRUE(session.trayItems().front().endsWith("/StatusNotifierItem"));
  ASSERT_TRUE(testing::spinUntil([&] { return !status.isHidden(); }));
  EXPECT_EQ(status.iconFrame(), "none");
  EXPECT_EQ(host.property("Id").toString(), "pindrel-recorder");
  EXPECT_EQ(host.property("Title").toString(), "Pindrel Recorder");
  EXPECT_EQ(host.property("Status").toString(), "Active");
  EXPECT_FALSE(host.property("ItemIsMenu").toBool());
  EXPECT_EQ(host.property("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
  // The pixmaps are a D-Bus structure without a ready Qt type, so they arrive as a QDBusArgument
  // and need qdbus_cast. There are two sizes, 22 and 44 pixels, with 4 bytes a pixel.
  const auto icon = qdbus_cast<tray::IconPixmaps>(host.property("IconPixmap").value<QDBusArgument>());
  ASSERT_EQ(icon.size(), 2);
  EXPECT_EQ(icon[0].width, 22);
  EXPECT_EQ(icon[1].height, 44);
  EXPECT_EQ(icon[0].bytes.size(), 22 * 22 * 4);
  const auto tip = qdbus_cast<tray::ToolTip>(host.property("ToolTip").value<QDBusArgument>());
  EXPECT_EQ(tip.title, "Pindrel Recorder");
  EXPECT_EQ(host.property("XAyatanaLabel").toString(), "");
}

TEST_F(TrayTest, LabelTooltipAndIconFollowRecordingPausedAndFinishing) {
  QStringList labels;
  host.bus().connect(status.item().serviceName(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                     "XAyatanaNewLabel", &testing::qtApp(), nullptr);
  struct Step {
    TrayPhase phase;
    std::int64_t seconds;
    const char* label;
  };
  const Step steps[] = {{TrayPhase::recording, 65, "\u25CF 01:05"},
                        {TrayPhase::paused, 65, "\u25CF 01:05"},
                        {TrayPhase::finishing, 70, "Saving\u2026"},
                        {TrayPhase::idle, 0, ""}};
  // Set by the recording step and compared in the paused one, so recording must stay ahead of
  // paused in the table.
  QRgb recordingCorner = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    status.update(step.phase, step.seconds);
    EXPECT_EQ(host.property("XAyatanaLabel").toString(), QString::fromUtf8(step.label));
    const auto tip = qdbus_cast<tray::ToolTip>(host.property("ToolTip").value<QDBusArgument>());
    EXPECT_EQ(tip.text, QString::fromUtf8(step.label));
    const auto icon = qdbus_cast<tray::IconPixmaps>(host.property("IconPixmap").value<QDBusArgument>());
    ASSERT_EQ(icon.size(), 2);
    // The dot sits in the icon's lower right corner: red, then amber, then gone.
    const auto* pixels = reinterpret_cast<const quint32*>(icon[1].bytes.constData());
    // Row 36, column 36 of the 44-pixel icon is index 36 * 44 + 36 = 1620. The protocol sends ARGB
    // in network byte order, so the value is converted before its colours are read.
    const QRgb corner = qFromBigEndian<quint32>(pixels[36 * 44 + 36]);
    if (step.phase == TrayPhase::recording) {
      recordingCorner = corner;
      EXPECT_GT(qRed(corner), 200);
      EXPECT_LT(qGreen(corner), 100);
    } else if (step.phase == TrayPhase::paused) {
      EXPECT_NE(corner, recordingCorner);
      EXPECT_GT(qGreen(corner), 120);
    } else {
      // Finishing comes here as well as idle: its text still shows, but the dot has already gone.
      EXPECT_EQ(qAlpha(corner), 0);
    }
  }
}

TEST_F(TrayTest, ClicksAndTheExportedMenuRunTheirActions) {
  host.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
  ASSERT_TRUE(testing::spinUntil([&] { return trace == "click;"; }));

  // Id 0 is the root of the menu in this protocol, so this announces that the whole menu is about
  // to open.
  const QDBusMessage shown = host.call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0});
  ASSERT_EQ(shown.type(), QDBusMessage::ReplyMessage);
  EXPECT_TRUE(shown.arguments().value(0).toBool()) << "built anew for this opening";
  EXPECT_EQ(builds, 1);
  // The arguments ask for everything below the root: depth -1 sets no limit, and an empty list
  // asks for all properties. The reply holds a revision first and the layout second.
  const QDBusMessage layoutReply =
      host.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
  ASSERT_EQ(layoutReply.type(), QDBusMessage::ReplyMessage);
  const auto layout = qdbus_cast<tray::MenuLayout>(layoutReply.arguments().value(1).value<QDBusArgument>());
  ASSERT_EQ(layout.children.size(), 5);
  EXPECT_EQ(layout.children[0].properties.value("label").toString(), "Microphone");
  // The protocol takes a missing "enabled" as true. With the same default here, a header that
  // leaves the property out fails the check.
  EXPECT_FALSE(layout.children[0].properties.value("enabled", true).toBool());
  // A single underscore marks an access key in these labels, so a real one is doubled. The
  // ampersand has no such meaning and stays as it is.
  EXPECT_EQ(layout.children[1].properties.value("label").toString(), "Q&A__mic");
  EXPECT_EQ(layout.children[1].properties.value("toggle-type").toString(), "radio");
  EXPECT_EQ(layout.children[1].properties.value("toggle-state").toInt(), 1);
  EXPECT_EQ(layout.children[2].properties.value("type").toString(), "separator");
  EXPECT_EQ(layout.children[3].properties.value("toggle-type").toString(), "checkmark");
  EXPECT_EQ(layout.children[3].properties.value("toggle-state").toInt(), 0);

  // The id is read from the layout and not assumed, since an Event names its entry by id alone.
  const int quit = layout.children[4].id;
  host.call("/MenuBar", "com.canonical.dbusmenu", "Event",
            {quit, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
  ASSERT_TRUE(testing::spinUntil([&] { return trace == "click;quit;"; }));
  // A header is never chosen, and an opening builds the menu again.
  host.call("/MenuBar", "com.canonical.dbusmenu", "Event",
            {layout.children[0].id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
  host.call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", {0});
  // Two openings make two builds: the GetLayout and the two Events in between built nothing.
  EXPECT_EQ(builds, 2);
  // That nothing happens cannot be waited for, so a late action gets a fixed time to show up in
  // the trace.
  testing::spinFor(50ms);
  EXPECT_EQ(trace, "click;quit;");
}

class NoHostTrayTest : public TrayTest {
 protected:
  // The session runs without the watcher double, so the item finds nobody to register with.
  NoHostTrayTest() : TrayTest({.watcher = false}) {}
};

TEST_F(NoHostTrayTest, WithoutATrayHostTheItemCountsAsHidden) {
  // Gives a registration time to happen, so that the item is not found hidden merely because the
  // check came early.
  testing::spinFor(200ms);
  EXPECT_TRUE(status.isHidden());
}

// The hint's 6 s run on virtual time, with the hint's window real.
class HintTest : public ::testing::Test {
 protected:
  HintTest() : session(home) {}
  testing::TempHome home;
  testing::DesktopSession session;
  platform::VirtualRuntime time;
  // The controller gets the virtual runtime's main loop, so its timers move only with
  // time.advance(). That is why time is declared before it.
  StatusItemController status{session.bus(), time.mainLoop(), [] { return ui::MenuEntries{}; }, [] {}};
};

// The first hint is due at 6 s. The second, shown at 3 s, is due at 9 s, so it must survive the
// moment at 6 s.
TEST_F(HintTest, EachHintHasItsOwnSixSeconds) {
  status.showHint("Pindrel lives here, in the menu bar");
  EXPECT_TRUE(status.hintShown());
  time.advance(3s);
  status.showHint("A second hint");
  time.advance(3s);  // the first hint's time is up: the second stays
  EXPECT_TRUE(status.hintShown());
  time.advance(3s);
  EXPECT_FALSE(status.hintShown());
}

TEST_F(HintTest, AClickEndsTheHintAtOnceAndItsTimerThenDoesNothing) {
  status.showHint("Pindrel lives here, in the menu bar");
  QWidget* hint = nullptr;
  // Qt::ToolTip is made of several bits, some of them shared with other window types. Comparing
  // the masked flags with the whole value keeps an ordinary window from matching.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && (widget->windowFlags() & Qt::ToolTip) == Qt::ToolTip) hint = widget;
  }
  ASSERT_NE(hint, nullptr);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), hint->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(hint, &press);
  EXPECT_FALSE(status.hintShown()) << "ended by the click, not by its timer";
  // The clicked hint's timer is due at 6 s and the later hint, shown at 3 s, at 9 s. The steps
  // stop at both moments.
  time.advance(3s);
  status.showHint("A later hint");
  time.advance(3s);  // the clicked hint's timer comes due: it must not end the later one
  EXPECT_TRUE(status.hintShown());
  time.advance(3s);
  EXPECT_FALSE(status.hintShown());
}

}  // namespace
}  // namespace pindrel::shell
