#pragma once
// The update panel: one frameless 420 x 380 window that reports a check for updates, offers a
// found update with its release notes, and shows the download and the install. What each stage
// shows is decided by updateContent(); UpdateView only lays that out and paints it, reading the
// update model and running its three callbacks. Texts from the feed (notes, failure
// descriptions) are shown as plain text, never as markup.
//
// Main thread only.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/published.h"
#include "shell/updates.h"

class QAbstractButton;
class QLabel;
class QTextEdit;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pindrel::shell {

inline constexpr QSize kUpdatePanelSize{420, 380};
inline constexpr int kUpdatePanelCornerRadius = 28;

// The panel's top-left corner: centred in `available`, then 80 points higher.
QPoint updatePanelOrigin(const QRect& available, QSize panel = kUpdatePanelSize);

// The bottom row of each stage.
enum class UpdateButtons { none, laterAndUpdate, progress, ok };

struct UpdateContent {
  std::string title;
  std::string sub;          // empty: no sub-line
  bool spinner = false;     // the check's busy indicator
  bool notesBox = false;    // the release notes' disclosure box
  UpdateButtons buttons = UpdateButtons::none;
  std::optional<double> bar;  // the progress bar's value; none: moving without a value
  std::string caption;        // under the progress bar
  bool operator==(const UpdateContent&) const = default;
};

struct UpdateShown {
  UpdateStage stage;
  std::string version;
  std::string notes;
  double progress = 0;
  bool waitingForRecording = false;
  std::string currentVersion;
};

// What the panel shows for the model's values, in the user's texts.
UpdateContent updateContent(const UpdateShown& shown);

// A small spinning ring, or a capsule bar filled to a value (or moving without one), in mint.
class BusyRing;
class ProgressCapsule;

class UpdateView final : public QWidget {
 public:
  explicit UpdateView(UpdateModel& model, QWidget* parent = nullptr);
  ~UpdateView() override;

  // Repaints in the given scheme.
  void setDark(bool dark);
  // Whether the release notes are open; kept while the panel is reused.
  bool notesOpen() const;
  // Stops the busy motions, so a rendered picture does not depend on the moment.
  void holdMotion(bool held);

  // The parts, for the tests' clicks.
  QAbstractButton& closeButton() const;
  QAbstractButton& laterButton() const;
  QAbstractButton& updateButton() const;
  QAbstractButton& okButton() const;
  QToolButton& notesToggle() const;
  QString titleText() const;
  QString subText() const;
  QString notesText() const;
  QString captionText() const;
  bool notesBoxShown() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void buildHeader(QVBoxLayout& root);
  void buildContent(QVBoxLayout& root);

  UpdateModel& model_;
  bool dark_ = false;
  QLabel* title_ = nullptr;
  QLabel* sub_ = nullptr;
  BusyRing* spinner_ = nullptr;
  QWidget* notesBox_ = nullptr;
  QToolButton* notesToggle_ = nullptr;
  QTextEdit* notes_ = nullptr;
  QStackedWidget* buttons_ = nullptr;
  QWidget* noButtons_ = nullptr;
  QWidget* foundButtons_ = nullptr;
  QWidget* progressBlock_ = nullptr;
  QAbstractButton* close_ = nullptr;
  QAbstractButton* later_ = nullptr;
  QAbstractButton* update_ = nullptr;
  QAbstractButton* ok_ = nullptr;
  ProgressCapsule* bar_ = nullptr;
  QLabel* caption_ = nullptr;
  std::vector<platform::Subscription> subscriptions_;
};

// The window that holds the view: frameless, on top, built on its first showing and then reused
// (so a start-up without updates makes no window). The model is given before the first showing.
class UpdatePanel final : public UpdatePanelHost {
 public:
  UpdatePanel();
  explicit UpdatePanel(UpdateModel& model);
  ~UpdatePanel() override;

  void setModel(UpdateModel& model) { model_ = &model; }
  // The desktop's scheme, kept for the window's first showing and handed to it once it is there.
  void setDark(bool dark);

  void present() override;
  void hide() override;
  bool isVisible() const override;

  // Both build the window when it is not there yet.
  QWidget& window();
  UpdateView& view();

 private:
  UpdateModel* model_ = nullptr;
  bool dark_ = false;
  std::unique_ptr<QWidget> window_;
  UpdateView* view_ = nullptr;
};

}  // namespace pindrel::shell
