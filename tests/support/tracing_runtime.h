#pragma once
// A runtime over another whose queues note, in order, whether each piece of work handed to them
// woke the queue ("W", async) or was queued lazily ("L", asyncLazily), and count the noted work
// that has run, over all its queues. Delayed work is neither noted nor counted. Its clock is the
// inner runtime's, or one of the test's own (one that stands still, say).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/dispatch.h"

namespace pindrel::testing {

class TracingRuntime final : public platform::Runtime {
 public:
  explicit TracingRuntime(platform::Runtime& inner, const platform::Clock* clock = nullptr)
      : inner_(inner), clock_(clock != nullptr ? *clock : inner.clock()) {}
  const platform::Clock& clock() const override { return clock_; }
  platform::MainLoop& mainLoop() override { return inner_.mainLoop(); }
  std::unique_ptr<platform::SerialQueue> makeQueue(std::string label) override {
    return std::make_unique<Queue>(inner_.makeQueue(std::move(label)), *this);
  }
  std::shared_ptr<platform::Task> startTask(std::string name, platform::TaskBody body) override {
    return inner_.startTask(std::move(name), std::move(body));
  }
  void shutdown() override { inner_.shutdown(); }
  bool isShuttingDown() const override { return inner_.isShuttingDown(); }

  std::string trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }

  // Waits until `count` of the noted pieces of work have run to their end.
  void waitUntilRun(std::size_t count) {
    std::unique_lock lock(mutex_);
    ranChanged_.wait(lock, [&] { return ran_ >= count; });
  }

 private:
  class Queue final : public platform::SerialQueue {
   public:
    Queue(std::unique_ptr<platform::SerialQueue> inner, TracingRuntime& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    void async(platform::Work work) override {
      owner_.note('W');
      inner_->async(counted(std::move(work)));
    }
    void asyncLazily(platform::Work work) override {
      owner_.note('L');
      inner_->asyncLazily(counted(std::move(work)));
    }
    void asyncAfter(platform::Duration delay, platform::Work work) override {
      inner_->asyncAfter(delay, std::move(work));
    }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

   private:
    platform::Work counted(platform::Work work) {
      return [this, work = std::move(work)] {
        work();
        owner_.ran();
      };
    }
    std::unique_ptr<platform::SerialQueue> inner_;
    TracingRuntime& owner_;
  };

  void note(char kind) {
    std::lock_guard lock(mutex_);
    trace_ += kind;
  }

  void ran() {
    {
      std::lock_guard lock(mutex_);
      ++ran_;
    }
    ranChanged_.notify_all();
  }

  platform::Runtime& inner_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable ranChanged_;
  std::string trace_;
  std::size_t ran_ = 0;
};

}  // namespace pindrel::testing
