/*
 * Turns the update model's values into the panel's contents and keeps the window showing them. A
 * change in the model runs UpdateView::refresh(), which gathers a snapshot of the values, has
 * updateContent() choose texts, buttons and bar, and writes the result into widgets built once in
 * the constructor. The close, Later, Update and OK buttons go the other way, through the model's
 * callbacks. The ring and the capsule animate themselves on timers that stop when they are hidden
 * or held. UpdatePanel builds the window on first use, so a scheme set earlier is remembered and
 * applied then.
 */
#include "shell/update_view.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextEdit>
#include <QRadialGradient>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cassert>
#include <cmath>

#include "platform/runtime/localization.h"
#include "shell/panel_window.h"
#include "ui/fonts.h"
#include "ui/mark.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace pindrel::shell {
namespace {

constexpr int kNotesMaxHeight = 130;
// The notes' width: the panel less the column's and the box's padding.
constexpr double kNotesWidth = 420 - 2 * 20 - 2 * 12;
// About 25 steps a second: the ring, at 12 degrees a step, turns once in 30 steps or 1.2 seconds,
// and the capsule, at 0.02 a step, crosses its track in 50 steps or 2 seconds.
constexpr auto kMotionTick = std::chrono::milliseconds(40);
// The panel's glows over its base: mint from the top trailing corner, purple from the top leading.
constexpr ui::WindowGlow kGlows[] = {
    {{1, 0}, 380, ui::Palette::mint, 0.24, 0.42},
    {{0, 0}, 340, ui::Palette::purple, 0.22, 0.34},
};

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

QColor withOpacity(ui::Rgb rgb, double opacity) {
  QColor c = rgb.color();
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}


// A label that never reads its text as markup: notes and failure descriptions come from outside.
QLabel* plainLabel(QWidget* parent, const QFont& font) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  return label;
}

// Labels draw with WindowText, text edits with Text and buttons with ButtonText, so setting all
// three lets one call colour any of these widgets.
void setForeground(QWidget& widget, ui::Rgb rgb) {
  QPalette p = widget.palette();
  p.setColor(QPalette::WindowText, rgb.color());
  p.setColor(QPalette::Text, rgb.color());
  p.setColor(QPalette::ButtonText, rgb.color());
  widget.setPalette(p);
}

class MarkBox final : public QWidget {
 public:
  explicit MarkBox(QWidget* parent) : QWidget(parent) { setFixedSize(18, 20); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::mark::paint(painter, QRectF(rect()), ui::Palette{ui::darkScheme(*this)}.textGrey().color());
  }
};

// The box behind the release notes: white at the scheme's opacity, rounded 14.
class NotesBox final : public QWidget {
 public:
  explicit NotesBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(ui::Rgb{255, 255, 255}, ui::darkScheme(*this) ? 0.04 : 0.85));
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
  }
};

}  // namespace

// A widget that moves on a timer while it shows, unless held (so a rendered picture does not
// depend on the moment it was taken).
class MovingWidget : public QWidget {
 public:
  explicit MovingWidget(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(kMotionTick);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      step();
      update();
    });
  }
  void hold(bool held) {
    held_ = held;
    sync();
  }

 protected:
  virtual bool moving() const { return true; }
  virtual void step() = 0;
  // The timer runs just while the widget is visible, not held and has something to move. Whatever
  // changes one of these conditions has to call sync(), as the timer does not check them itself.
  void sync() {
    if (isVisible() && !held_ && moving()) {
      timer_.start();
    } else {
      timer_.stop();
    }
  }
  void showEvent(QShowEvent*) override { sync(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }

 private:
  QTimer timer_;
  bool held_ = false;
};

// A ring with a gap that turns.
class BusyRing final : public MovingWidget {
 public:
  explicit BusyRing(QWidget* parent) : MovingWidget(parent) { setFixedSize(16, 16); }

 protected:
  void step() override { phase_ = (phase_ + 12) % 360; }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    const ui::Rgb grey = ui::Palette{ui::darkScheme(*this)}.captionGrey();
    QPen pen(withOpacity(grey, 0.3), 2);
    painter.setPen(pen);
    painter.drawEllipse(box);
    pen.setColor(grey.color());
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc starts at the top (90) and spans 100 degrees clockwise; at phase 12 it starts at 78, so
    // a growing phase turns it clockwise.
    painter.drawArc(box, (90 - phase_) * 16, -100 * 16);
  }

 private:
  int phase_ = 0;
};

// A 6-point capsule track with a mint fill; without a value a third of the track slides along.
class ProgressCapsule final : public MovingWidget {
 public:
  explicit ProgressCapsule(QWidget* parent) : MovingWidget(parent) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setValue(std::optional<double> value) {
    value_ = value;
    // Clearing the value makes moving() true and starts the slide if the capsule is visible and
    // not held; setting one stops it, and update() then draws the fill.
    sync();
    update();
  }

 protected:
  bool moving() const override { return !value_; }
  void step() override { phase_ = std::fmod(phase_ + 0.02, 1.0); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    const double r = track.height() / 2;
    painter.setBrush(withOpacity(ui::Palette{ui::darkScheme(*this)}.captionGrey(), 0.2));
    painter.drawRoundedRect(track, r, r);
    painter.setBrush(ui::Palette::mint.color());
    if (value_) {
      // Values outside 0 to 1 are clamped. A fill narrower than the track's height could not keep
      // round ends, so on a 380-wide track 0.01 gives 3.8 and is drawn 6 wide, while 0 draws
      // nothing.
      const double w = track.width() * std::clamp(*value_, 0.0, 1.0);
      if (w > 0) painter.drawRoundedRect(QRectF(0, 0, std::max(w, track.height()), track.height()), r, r);
      return;
    }
    // The segment travels from just left of the track to just right of it, so the jump of the
    // phase back to 0 is not seen. On a 380-wide track it is about 127 wide: phase 0 puts it at
    // -127, 0.5 at 127, in the middle, and near 1 at almost 380.
    const double w = track.width() / 3;
    painter.setClipRect(track);
    painter.drawRoundedRect(QRectF(-w + phase_ * (track.width() + w), 0, w, track.height()), r, r);
  }

 private:
  std::optional<double> value_ = 0.0;
  double phase_ = 0;
};

// On an available area of 1920 x 1080 at (0, 0), the 420 x 380 panel lands at x = 1500 / 2 = 750
// and y = 700 / 2 - 80 = 270. Adding the area's own origin keeps this right where the area does
// not start at 0.
QPoint updatePanelOrigin(const QRect& available, QSize panel) {
  return {available.x() + (available.width() - panel.width()) / 2,
          available.y() + (available.height() - panel.height()) / 2 - 80};
}

// Works from its argument and the localized texts, touching no widget. The first switch answers
// the stages that have no version to offer; the other three share the title, sub-line and notes,
// and the second switch adds the bottom row.
UpdateContent updateContent(const UpdateShown& shown) {
  using Kind = UpdateStage::Kind;
  UpdateContent content;
  switch (shown.stage.kind) {
    case Kind::checking:
      content.title = platform::localized("Checking for updates…");
      content.spinner = true;
      content.buttons = UpdateButtons::none;
      return content;
    case Kind::upToDate:
      content.title = platform::localized("You're up to date");
      content.sub = platform::formatLocalized("Pindrel Recorder %@ is the latest version.", {shown.currentVersion});
      content.buttons = UpdateButtons::ok;
      return content;
    case Kind::failed:
      content.title = platform::localized("Couldn't check for updates");
      content.sub = shown.stage.failure;
      content.buttons = UpdateButtons::ok;
      return content;
    case Kind::found:
    case Kind::downloading:
    case Kind::installing:
      break;
  }
  content.title = platform::formatLocalized("Version %@ is available", {shown.version});
  content.sub = platform::formatLocalized("You have %@.", {shown.currentVersion});
  content.notesBox = !shown.notes.empty();
  switch (shown.stage.kind) {
    case Kind::found:
      content.buttons = UpdateButtons::laterAndUpdate;
      break;
    case Kind::downloading:
      content.buttons = UpdateButtons::progress;
      content.bar = shown.progress;
      // Rounded down, so 0.999 reads 99 and 100 appears only at a full 1.0; the clamp keeps a
      // value such as 1.2 from reading 120.
      content.caption = platform::formatLocalized(
          "Downloading… %ld%%",
          {static_cast<std::int64_t>(std::floor(std::clamp(shown.progress, 0.0, 1.0) * 100))});
      break;
    case Kind::installing:
      content.buttons = UpdateButtons::progress;
      // At exactly 0 the bar keeps no value, which makes the capsule slide instead of showing an
      // empty track.
      if (shown.progress != 0) content.bar = shown.progress;
      // An update chosen during a recording is unpacked and held; the restart would end the call.
      content.caption = shown.waitingForRecording
                            ? platform::localized("Waiting for the recording to end — then Pindrel will restart")
                            : platform::localized("Installing — Pindrel will restart");
      break;
    case Kind::checking:
    case Kind::upToDate:
    case Kind::failed:
      break;
  }
  return content;
}

UpdateView::UpdateView(UpdateModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedSize(kUpdatePanelSize);
  ui::setDarkScheme(*this, false);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  buildHeader(*root);
  buildContent(*root);

  // refresh() writes to the widgets, so they are built before the subscriptions are made.
  // currentVersion() is the one input without a subscription; it is read again on each refresh.
  auto redraw = [this](const auto&) { refresh(); };
  subscriptions_.push_back(model_.stage.subscribe(redraw));
  subscriptions_.push_back(model_.version.subscribe(redraw));
  subscriptions_.push_back(model_.notes.subscribe(redraw));
  subscriptions_.push_back(model_.progress.subscribe(redraw));
  subscriptions_.push_back(model_.waitingForRecording.subscribe(redraw));
  setDark(false);
}

UpdateView::~UpdateView() = default;

void UpdateView::buildHeader(QVBoxLayout& root) {
  auto* header = new ui::WindowDragArea(this);
  header->setFixedHeight(48);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 16, 16, 0);
  row->setSpacing(10);
  row->addWidget(new MarkBox(header), 0, Qt::AlignVCenter);
  QLabel* name = plainLabel(header, ui::textFont(15, QFont::DemiBold));
  name->setText(text("Pindrel Recorder"));
  row->addWidget(name, 0, Qt::AlignVCenter);
  row->addStretch(1);
  close_ = new ui::RoundIconButton("xmark", text("Close"), header);
  // The callback is read at the click, so it may be set after the view is built; while it is empty
  // the click does nothing.
  connect(close_, &QAbstractButton::clicked, this, [this] {
    if (model_.onClose) model_.onClose();
  });
  row->addWidget(close_, 0, Qt::AlignVCenter);
  root.addWidget(header);
}

void UpdateView::buildContent(QVBoxLayout& root) {
  auto* column = new QVBoxLayout();
  column->setContentsMargins(20, 12, 20, 20);
  column->setSpacing(0);
  root.addLayout(column, 1);

  QFont titleFont = ui::textFont(20, QFont::Medium);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  title_ = plainLabel(this, titleFont);
  title_->setWordWrap(true);
  column->addWidget(title_);

  sub_ = plainLabel(this, ui::textFont(13));
  sub_->setWordWrap(true);
  // The gap above is part of the label, so it goes away with it when refresh() hides an empty
  // sub-line.
  sub_->setContentsMargins(0, 4, 0, 0);
  sub_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(sub_);

  spinner_ = new BusyRing(this);
  column->addSpacing(0);
  auto* spinnerRow = new QHBoxLayout();
  spinnerRow->setContentsMargins(0, 14, 0, 0);
  spinnerRow->addWidget(spinner_);
  spinnerRow->addStretch(1);
  column->addLayout(spinnerRow);

  // The release notes: a "What's new" disclosure over a scrolling, selectable plain text.
  auto* notesOuter = new QWidget(this);
  auto* outerLayout = new QVBoxLayout(notesOuter);
  // The outer widget holds the 14-point gap as well as the box, so hiding it leaves no empty space
  // behind.
  outerLayout->setContentsMargins(0, 14, 0, 0);
  auto* box = new NotesBox(notesOuter);
  outerLayout->addWidget(box);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(12, 12, 12, 12);
  boxLayout->setSpacing(0);
  notesToggle_ = new QToolButton(box);
  notesToggle_->setCheckable(true);
  // Checked before toggled is connected, so the handler below does not run for it; the down arrow
  // and the visible notes have to match this state by themselves.
  notesToggle_->setChecked(true);
  notesToggle_->setAutoRaise(true);
  notesToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  notesToggle_->setArrowType(Qt::DownArrow);
  notesToggle_->setText(text("What's new"));
  notesToggle_->setFont(ui::textFont(13, QFont::DemiBold));
  notesToggle_->setFocusPolicy(Qt::NoFocus);
  notesToggle_->setStyleSheet("QToolButton { border: none; padding: 0; background: transparent; }");
  boxLayout->addWidget(notesToggle_);
  notes_ = new QTextEdit(box);
  notes_->setAcceptRichText(false);
  notes_->setReadOnly(true);
  notes_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  notes_->setFrameShape(QFrame::NoFrame);
  notes_->setFont(ui::textFont(13));
  notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  notes_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  notes_->viewport()->setAutoFillBackground(false);
  notes_->setStyleSheet("QTextEdit { background: transparent; }");
  // Without a margin, the document's height is that of the wrapped text alone, which refresh()
  // uses for the widget's height.
  notes_->document()->setDocumentMargin(0);
  auto* notesSpace = new QWidget(box);
  auto* notesSpaceLayout = new QVBoxLayout(notesSpace);
  notesSpaceLayout->setContentsMargins(0, 6, 0, 0);
  notesSpaceLayout->addWidget(notes_);
  boxLayout->addWidget(notesSpace);
  connect(notesToggle_, &QToolButton::toggled, this, [this, notesSpace](bool open) {
    notesToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    notesSpace->setVisible(open);
  });
  notesBox_ = notesOuter;
  column->addWidget(notesOuter);

  column->addSpacing(12);
  column->addStretch(1);

  buttons_ = new QStackedWidget(this);
  noButtons_ = new QWidget(buttons_);
  buttons_->addWidget(noButtons_);

  foundButtons_ = new QWidget(buttons_);
  auto* found = new QHBoxLayout(foundButtons_);
  found->setContentsMargins(0, 0, 0, 0);
  found->setSpacing(10);
  later_ = new ui::CapsuleButton(ui::CapsuleLook::plain, 44, text("Later"), foundButtons_);
  later_->setFixedWidth(124);
  update_ = new ui::CapsuleButton(ui::CapsuleLook::glossyDark, 44, text("Update"), foundButtons_);
  found->addWidget(later_, 0, Qt::AlignVCenter);
  found->addWidget(update_, 1, Qt::AlignVCenter);
  connect(later_, &QAbstractButton::clicked, this, [this] {
    if (model_.onLater) model_.onLater();
  });
  connect(update_, &QAbstractButton::clicked, this, [this] {
    if (model_.onUpdate) model_.onUpdate();
  });
  buttons_->addWidget(foundButtons_);

  progressBlock_ = new QWidget(buttons_);
  auto* progress = new QVBoxLayout(progressBlock_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(8);
  progress->addStretch(1);
  bar_ = new ProgressCapsule(progressBlock_);
  progress->addWidget(bar_);
  caption_ = plainLabel(progressBlock_, ui::textFont(12));
  progress->addWidget(caption_);
  buttons_->addWidget(progressBlock_);

  ok_ = new ui::CapsuleButton(ui::CapsuleLook::glossyDark, 44, text("OK"), buttons_);
  connect(ok_, &QAbstractButton::clicked, this, [this] {
    if (model_.onClose) model_.onClose();
  });
  buttons_->addWidget(ok_);
  buttons_->setFixedHeight(44);
  column->addWidget(buttons_);
}

void UpdateView::setDark(bool dark) {
  dark_ = dark;
  ui::setDarkScheme(*this, dark);
  const ui::Palette palette{dark};
  // findChildren() reaches every descendant, including the three that take captionGrey(), so those
  // are coloured afterwards; the other order would overwrite them.
  for (QWidget* w : findChildren<QWidget*>()) setForeground(*w, palette.textGrey());
  for (QWidget* w : std::initializer_list<QWidget*>{sub_, notes_, caption_}) setForeground(*w, palette.captionGrey());
  refresh();
}

// Rewrites the whole view from the current values whichever one changed, so it can be called at
// any time once the widgets exist.
void UpdateView::refresh() {
  const UpdateContent content = updateContent({model_.stage.get(), model_.version.get(), model_.notes.get(),
                                               model_.progress.get(), model_.waitingForRecording.get(),
                                               UpdateModel::currentVersion()});
  title_->setText(QString::fromStdString(content.title));
  sub_->setText(QString::fromStdString(content.sub));
  sub_->setVisible(!content.sub.empty());
  spinner_->setVisible(content.spinner);
  const QString notes = QString::fromStdString(model_.notes.get());
  // Progress changes come through here too. Leaving equal text alone keeps the reader's selection
  // and scroll position during the download.
  if (notes_->toPlainText() != notes) {
    // Set as plain text: the feed's notes are never read as markup. The box is as high as the
    // text, at most kNotesMaxHeight; longer notes scroll inside it.
    notes_->setPlainText(notes);
    // The width comes first, since the height depends on where lines wrap. A text 90.2 high gets
    // 91, so its last line is not cut; one of 400 gets 130 and scrolls.
    notes_->document()->setTextWidth(kNotesWidth);
    notes_->setFixedHeight(std::min(kNotesMaxHeight, static_cast<int>(std::ceil(notes_->document()->size().height()))));
  }
  notesBox_->setVisible(content.notesBox);
  switch (content.buttons) {
    case UpdateButtons::none:
      buttons_->setCurrentWidget(noButtons_);
      break;
    case UpdateButtons::laterAndUpdate:
      buttons_->setCurrentWidget(foundButtons_);
      break;
    case UpdateButtons::progress:
      buttons_->setCurrentWidget(progressBlock_);
      break;
    case UpdateButtons::ok:
      buttons_->setCurrentWidget(ok_);
      break;
  }
  // Set in every stage, after the page is chosen: a stage without a progress row clears the value,
  // but the capsule is then on a hidden page and its timer stays off.
  bar_->setValue(content.bar);
  caption_->setText(QString::fromStdString(content.caption));
  update();
}

void UpdateView::holdMotion(bool held) {
  spinner_->hold(held);
  bar_->hold(held);
}

bool UpdateView::notesOpen() const { return notesToggle_->isChecked(); }
QAbstractButton& UpdateView::closeButton() const { return *close_; }
QAbstractButton& UpdateView::laterButton() const { return *later_; }
QAbstractButton& UpdateView::updateButton() const { return *update_; }
QAbstractButton& UpdateView::okButton() const { return *ok_; }
QToolButton& UpdateView::notesToggle() const { return *notesToggle_; }
QString UpdateView::titleText() const { return title_->text(); }
// Asks whether the label would show if the view did, so the answer also holds while the view
// itself is hidden.
QString UpdateView::subText() const { return sub_->isVisibleTo(this) ? sub_->text() : QString(); }
QString UpdateView::notesText() const { return notes_->toPlainText(); }
QString UpdateView::captionText() const { return caption_->text(); }
bool UpdateView::notesBoxShown() const { return notesBox_->isVisibleTo(this); }

void UpdateView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  ui::paintWindowBackground(painter, QRectF(rect()), dark_, kGlows);
  ui::paintGlossyShadowsWithin(painter, *this);
}

UpdatePanel::UpdatePanel() = default;

UpdatePanel::UpdatePanel(UpdateModel& model) : model_(&model) {}

UpdatePanel::~UpdatePanel() = default;

// Builds the window on the first call and returns the same one afterwards. The view keeps a
// reference to the model given by then: the model has to outlive the window, and a later
// setModel() does not reach a view already built.
QWidget& UpdatePanel::window() {
  if (window_) return *window_;
  assert(model_ != nullptr && "the update panel is shown only with its model");
  window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_->setAttribute(Qt::WA_TranslucentBackground);
  window_->setFixedSize(kUpdatePanelSize);
  window_->setWindowTitle(text("Pindrel Recorder"));
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new UpdateView(*model_, window_.get());
  view_->setDark(dark_);
  layout->addWidget(view_);
  // Without a compositor the translucent corners cannot blend with the desktop, so the window is
  // cut to its rounded shape instead.
  if (!compositorRunning()) window_->setMask(roundedRegion(kUpdatePanelSize, kUpdatePanelCornerRadius));
  return *window_;
}

UpdateView& UpdatePanel::view() {
  window();
  return *view_;
}

void UpdatePanel::setDark(bool dark) {
  dark_ = dark;
  if (view_) view_->setDark(dark);
}

void UpdatePanel::present() {
  QWidget& panel = window();
  // Placed before it is shown, so it does not appear elsewhere and jump, and placed again on each
  // showing, as the screen may have changed. Without a primary screen it is not moved.
  if (QScreen* screen = QGuiApplication::primaryScreen()) panel.move(updatePanelOrigin(screen->availableGeometry()));
  panel.show();
  panel.raise();
  panel.activateWindow();
}

void UpdatePanel::hide() {
  if (window_) window_->hide();
}

bool UpdatePanel::isVisible() const { return window_ && window_->isVisible(); }

}  // namespace pindrel::shell
