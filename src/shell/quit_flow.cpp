/*
 * Runs the end hook after a wait that reads the phase anew in each slice, so the wait is cut short
 * once the phase is no longer finishing.
 */
#include "shell/quit_flow.h"

#include "shell/app_rules.h"

namespace pindrel::shell {

QuitFlow::QuitFlow(platform::MainLoop& loop, Hooks hooks) : loop_(loop), hooks_(std::move(hooks)) {}

QuitFlow::~QuitFlow() { *alive_ = false; }

void QuitFlow::request() {
  if (quitting_) return;
  quitting_ = true;
  if (hooks_.beforeWait) hooks_.beforeWait();
  switch (quitStep(hooks_.phase())) {
    case QuitStep::stopThenWait:
      hooks_.stopRecording();
      [[fallthrough]];
    // 20 s / 100 ms gives 200 slices.
    case QuitStep::wait: waitSlice(static_cast<int>(kWait / kSlice)); break;
    case QuitStep::endNow: hooks_.end(); break;
  }
}

void QuitFlow::waitSlice(int slicesLeft) {
  if (hooks_.phase() != model::Phase::finishing || slicesLeft <= 0) {
    hooks_.end();
    return;
  }
  // A slice may fire after this object has gone; lock() then finds nothing and `this` is left
  // untouched.
  std::weak_ptr<bool> alive = alive_;
  loop_.postAfter(kSlice, [this, alive, slicesLeft] {
    if (alive.lock()) waitSlice(slicesLeft - 1);
  });
}

}  // namespace pindrel::shell
