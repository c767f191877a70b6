#pragma once
// The tray application: made once by the process entry when no diagnostic mode applies. It owns
// the model, the panel and the tray item, runs the start-up in order, keeps the panel's taskbar
// entry right (the Dock rule), watches whether the tray icon can be seen, hands links to the
// model, reopens the panel, and stops a recording cleanly when the user quits.
//
// Main thread only. Everything lives from construction until run() returns.

#include <QObject>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace pindrel::shell {

class Application final : public QObject {
  Q_OBJECT

 public:
  // `argv`: the process's arguments, the program path first. Needs the Qt application object.
  explicit Application(std::vector<std::string> argv);
  ~Application() override;

  // Runs the start-up and the event loop; returns the exit status. A second start hands its
  // links (or a reopen) to the running instance and returns 0 at once.
  int run();

  // The quit path, for the menu, the signals and the session's end: entered once.
  void quit();

 private:
  struct Parts;
  void startUp();
  void updateDock();
  void checkMenuIcon();
  void setUpLoginItem();
  // The eject a relaunched copy was asked for, and the move offer.
  void offerMove();
  // The offer's "Move to Applications" (and PINDREL_AUTO_MOVE's move without asking).
  void moveToApplications();
  // The update driver and its panel; a quit after an install starts the installed program.
  void startUpdates();
  void relaunchUpdate();
  void handleLink(const std::string& link);
  void watchSignals();

  std::vector<std::string> argv_;
  std::unique_ptr<Parts> parts_;
  bool launchedAtLogin_ = false;
  bool menuIconHidden_ = false;
  QSocketNotifier* signals_ = nullptr;
};

}  // namespace pindrel::shell
