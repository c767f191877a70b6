#include "ui/qt_main_loop.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace pindrel::ui {

// Delayed work kept in due order (ties in the order given), with one Qt timer for the earliest.
struct QtMainLoop::Delayed {
  explicit Delayed(const platform::Clock& c) : clock(c) {}
  const platform::Clock& clock;
  std::mutex mutex;
  std::multimap<platform::SteadyTime, platform::Work> due;  // guarded by mutex
  QTimer timer;                                             // main thread only

  // Main thread: the timer set for the earliest item, if any.
  void rearm() {
    std::chrono::nanoseconds wait;
    {
      std::lock_guard lock(mutex);
      if (due.empty()) {
        timer.stop();
        return;
      }
      wait = due.begin()->first - clock.steadyNow();
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, std::chrono::nanoseconds(0)));
    timer.start(static_cast<int>(ms.count()));
  }

  // Main thread: one item that has come due, so that work posted meanwhile keeps its place.
  void runOne() {
    platform::Work work;
    {
      std::lock_guard lock(mutex);
      auto first = due.begin();
      if (first != due.end() && first->first <= clock.steadyNow()) {
        work = std::move(first->second);
        due.erase(first);
      }
    }
    if (work) work();
    rearm();
  }
};

QtMainLoop::QtMainLoop(const platform::Clock& clock)
    : clock_(clock),
      context_(std::make_unique<QObject>()),
      mainThread_(std::this_thread::get_id()),
      delayed_(std::make_shared<Delayed>(clock)) {
  delayed_->timer.setSingleShot(true);
  delayed_->timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&delayed_->timer, &QTimer::timeout, context_.get(),
                   [delayed = delayed_.get()] { delayed->runOne(); });
}

QtMainLoop::~QtMainLoop() {
  context_.reset();
  delayed_->timer.stop();
}

void QtMainLoop::async(platform::Work work) {
  QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void QtMainLoop::asyncAfter(platform::Duration delay, platform::Work work) {
  const auto at = clock_.steadyNow() + std::max(delay, platform::Duration(0));
  {
    std::lock_guard lock(delayed_->mutex);
    delayed_->due.emplace(at, std::move(work));
  }
  // The timer belongs to the main thread: re-arm it there for whichever item is now first.
  QMetaObject::invokeMethod(
      context_.get(), [delayed = delayed_.get()] { delayed->rearm(); }, Qt::QueuedConnection);
}

bool QtMainLoop::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

}  // namespace pindrel::ui
