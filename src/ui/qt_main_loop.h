#pragma once
// The platform's main loop driven by Qt's event loop, so that the model, its timers and the
// platform layers run on the Qt main thread unchanged.
//
// Ordering: work posted with async() runs in the order posted, as posted events. Delayed work
// runs once its time has come on the runtime's steady clock, measured from the call (not from
// when the main thread saw it); items due at the same instant run in the order given.

#include <QObject>
#include <memory>
#include <thread>

#include "platform/runtime/dispatch.h"

namespace pindrel::ui {

class QtMainLoop final : public platform::MainLoop {
 public:
  // Main thread, after the Qt application object exists.
  explicit QtMainLoop(const platform::Clock& clock);
  ~QtMainLoop() override;
  // Any thread.
  void async(platform::Work work) override;
  void asyncAfter(platform::Duration delay, platform::Work work) override;
  bool isCurrent() const override;

 private:
  struct Delayed;
  const platform::Clock& clock_;
  std::unique_ptr<QObject> context_;  // lives on the main thread; posted work dies with it
  std::thread::id mainThread_;
  std::shared_ptr<Delayed> delayed_;
};

}  // namespace pindrel::ui
