#pragma once
// The application's item in the desktop's tray: the mark, and while a recording runs a
// coloured dot and its clock, "Saving…" while it is finished. The title shows as the item's
// label on hosts that show labels, and always as a dot drawn into the icon and in the tooltip.
// A left click runs `onClick` (the panel's toggle); the host opens the main menu, built anew
// each time, on a right click.
//
// Main thread only.

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/dispatch.h"
#include "shell/status_title.h"
#include "shell/tray/status_notifier_item.h"
#include "ui/menu_entries.h"

class QWidget;

namespace pindrel::shell {

// The item's icon at `pixels` square: the mark, with the title's dot drawn into its corner.
QImage trayIcon(StatusTitle::Dot dot, int pixels);

class StatusItemController final : public QObject {
  Q_OBJECT

 public:
  StatusItemController(QDBusConnection bus, platform::MainLoop& mainLoop,
                       std::function<ui::MenuEntries()> mainMenu, std::function<void()> onClick);
  ~StatusItemController() override;

  // Shows the title of this phase and clock.
  void update(TrayPhase phase, std::int64_t seconds);
  const StatusTitle& title() const { return title_; }

  // Whether the item cannot be seen: no tray host has registered with a watcher and no XEmbed
  // tray is there either.
  bool isHidden() const;
  // The item's window for the icon test: the host draws the item, so there is none here.
  std::string iconFrame() const { return "none"; }

  // A short hint near the tray for 6 s, or until clicked. A later hint replaces it; each hint
  // has its own timer, so an earlier one's timer never closes a later hint.
  void showHint(const std::string& text);
  bool hintShown() const { return hint_ != nullptr; }

  tray::StatusNotifierItem& item() { return item_; }

 private:
  struct Hint;
  platform::MainLoop& mainLoop_;
  std::function<ui::MenuEntries()> mainMenu_;
  tray::StatusNotifierItem item_;
  StatusTitle title_{StatusTitle::Dot::none, "-"};  // differs from every real title: the first update shows
  std::unique_ptr<Hint> hint_;
};

}  // namespace pindrel::shell
