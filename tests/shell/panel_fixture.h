#pragma once
// The painted panel over a recorder model on virtual time (the model's fakes underneath): the
// host keeps the view in step and runs its actions, and what the host hands on beyond the
// model (menus, the mover, the account's connection) lands in the model's trace too.

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>

#include "model/model_fixture.h"
#include "panel/panel_view.h"
#include "platform/runtime/published.h"
#include "shell/panel_host.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"

namespace pindrel::shell::testing {

using namespace std::chrono_literals;

class PanelFixture : public model::testing::ModelTest {
 protected:
  enum class Display { offscreen, xServer };
  // On the X server: Xvfb with a private session bus and the desktop's doubles, made before the
  // Qt application object.
  explicit PanelFixture(Display display = Display::offscreen) {
    if (display == Display::xServer) session = std::make_unique<pindrel::testing::DesktopSession>(home);
    pindrel::testing::qtApp();
    // Every meeting request is refused: a start goes on without an upload at once.
    account.connected = true;
    account.always = pindrel::testing::FakeAccount::Answer{0s, service::AccountError::http(502)};
  }
  ~PanelFixture() override { host.reset(); }
  PanelFixture(const PanelFixture&) = delete;
  PanelFixture& operator=(const PanelFixture&) = delete;

  // The host over `view`, once the model has started.
  void attach(panel::PanelView& view) {
    if (!model) start();
    host = std::make_unique<PanelHost>(
        view, *model, email, reveal, home.home() / "Pindrel Recordings",
        PanelHost::Hooks{[this] { trace.add("hook connect"); }, [this] { trace.add("hook main menu"); },
                         [this] { trace.add("hook source menu"); }, [this] { trace.add("hook move"); },
                         [this](bool never) { trace.add(never ? "hook decline for good" : "hook decline for now"); }});
  }
  // Lets the host hand the view what changed.
  static void settle() { QCoreApplication::processEvents(); }

  std::unique_ptr<pindrel::testing::DesktopSession> session;
  platform::Published<std::optional<std::string>> email;
  std::unique_ptr<PanelHost> host;
};

}  // namespace pindrel::shell::testing
