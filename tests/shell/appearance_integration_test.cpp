// The desktop's light or dark, read from the settings-portal double on a private session bus and
// followed as it changes, down to the update panel that paints in it.

#include "platform/desktop/appearance.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVariant>

#include "platform/runtime/clock.h"
#include "shell/scheme_hook.h"
#include "shell/update_view.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "ui/qt_main_loop.h"
#include "ui/widgets.h"

namespace pindrel::shell {
namespace {

using platform::ColorScheme;
using platform::PortalAppearance;
using Options = testing::DesktopSession::Options;

Options withPortal(int value, bool old = false) {
  Options options;
  options.portal = true;
  options.colorScheme = value;
  options.oldPortal = old;
  return options;
}

class AppearanceTest : public ::testing::Test {
 protected:
  explicit AppearanceTest(Options options) : session(home, options) {}

  // The changes told, as a trace: "d" for dark, "l" for light.
  void watch(platform::Appearance& appearance) {
    appearance.onChange = [this](ColorScheme scheme) { trace += scheme == ColorScheme::dark ? "d" : "l"; };
  }
  bool waitForTrace(const std::string& expected) {
    return testing::spinUntil([&] { return trace == expected; });
  }

  testing::TempHome home;
  testing::DesktopSession session;
  ui::QtMainLoop loop{platform::systemClock()};
  std::string trace;
};

struct WithDarkPortal : AppearanceTest {
  WithDarkPortal() : AppearanceTest(withPortal(1)) {}
};
struct WithLightPortal : AppearanceTest {
  WithLightPortal() : AppearanceTest(withPortal(2)) {}
};
struct WithoutPortal : AppearanceTest {
  WithoutPortal() : AppearanceTest(Options{}) {}
};

TEST_F(WithDarkPortal, ReadsTheSettingAtOnceAndFollowsEachChange) {
  PortalAppearance appearance(loop);
  EXPECT_EQ(appearance.scheme(), ColorScheme::dark);
  watch(appearance);
  session.setColorScheme(2);  // light
  ASSERT_TRUE(waitForTrace("l"));
  EXPECT_EQ(appearance.scheme(), ColorScheme::light);
  session.setColorScheme(0);  // no preference: still light, so nothing is told
  session.setColorScheme(1);
  ASSERT_TRUE(waitForTrace("ld"));
  EXPECT_EQ(appearance.scheme(), ColorScheme::dark);
}

TEST_F(WithDarkPortal, APortalThatGoesLeavesLight) {
  PortalAppearance appearance(loop);
  watch(appearance);
  session.dropPortal();
  ASSERT_TRUE(waitForTrace("l"));
  EXPECT_EQ(appearance.scheme(), ColorScheme::light);
}

// Anyone on the bus may send a signal with the portal's name on it; only the portal's own count.
TEST_F(WithLightPortal, ASignalFromAnotherSenderIsPassedOver) {
  PortalAppearance appearance(loop);
  ASSERT_EQ(appearance.scheme(), ColorScheme::light);
  watch(appearance);
  QDBusMessage forged = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                   "org.freedesktop.portal.Settings", "SettingChanged");
  forged << QString("org.freedesktop.appearance") << QString("color-scheme")
         << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
  ASSERT_TRUE(session.bus().send(forged));
  // Sent after the forged signal on the same connection, so the portal's own come later.
  session.setColorScheme(0);  // still light
  session.setColorScheme(1);
  ASSERT_TRUE(testing::spinUntil([&] { return !trace.empty() && trace.back() == 'd'; }));
  testing::spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(trace, "d") << "a forged change would show as \"dld\"";
}

TEST_F(WithoutPortal, NoPortalIsLight) {
  PortalAppearance appearance(loop);
  EXPECT_EQ(appearance.scheme(), ColorScheme::light);
}

// Older portals have only Read, which wraps the value in one more variant.
struct WithOldDarkPortal : AppearanceTest {
  WithOldDarkPortal() : AppearanceTest(withPortal(1, true)) {}
};
TEST_F(WithOldDarkPortal, ReadsThroughTheOlderCall) {
  PortalAppearance appearance(loop);
  EXPECT_EQ(appearance.scheme(), ColorScheme::dark);
}

// A portal without the setting (it answers NotFound) means no preference.
struct WithPortalWithoutTheSetting : AppearanceTest {
  WithPortalWithoutTheSetting() : AppearanceTest(withPortal(-1)) {}
};
TEST_F(WithPortalWithoutTheSetting, IsLight) {
  PortalAppearance appearance(loop);
  EXPECT_EQ(appearance.scheme(), ColorScheme::light);
}

TEST_F(WithDarkPortal, TheHookHandsEachChangeToTheUpdatePanel) {
  PortalAppearance appearance(loop);
  SchemeHook hook(appearance);
  UpdateModel model;
  UpdatePanel panel(model);
  hook.follow([&](bool dark) { panel.setDark(dark); });
  const auto panelIsDark = [&] { return ui::darkScheme(panel.view()); };
  EXPECT_TRUE(panelIsDark()) << "built after the hook told it: the window takes the kept scheme";
  session.setColorScheme(2);
  EXPECT_TRUE(testing::spinUntil([&] { return !panelIsDark(); }));
}

}  // namespace
}  // namespace pindrel::shell
