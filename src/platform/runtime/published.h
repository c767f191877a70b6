#pragma once
// An observable value. Main thread only: set() tells every subscriber, in the order in which they
// subscribed, on the calling thread. A subscription ends when its handle goes.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pindrel::platform {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<bool> active) : active_(std::move(active)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    cancel();
    active_ = std::move(other.active_);
    return *this;
  }
  ~Subscription() { cancel(); }
  void cancel() {
    if (active_) *active_ = false;
    active_.reset();
  }

 private:
  std::shared_ptr<bool> active_;
};

template <typename T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}

  const T& get() const { return value_; }
  operator const T&() const { return value_; }

  // Every set publishes, also when the value is the same, as observers of a setting expect.
  void set(T value) {
    value_ = std::move(value);
    auto observers = observers_;  // an observer may subscribe or cancel while being told
    for (auto& observer : observers) {
      if (*observer.active) observer.call(value_);
    }
    std::erase_if(observers_, [](const Slot& slot) { return !*slot.active; });
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // The observer is not called with the current value, only with later ones. Const: watching a
  // value does not change it, so the owner may hand out read-only references.
  [[nodiscard]] Subscription subscribe(Observer observer) const {
    auto active = std::make_shared<bool>(true);
    observers_.push_back(Slot{active, std::make_shared<Observer>(std::move(observer))});
    return Subscription(active);
  }

 private:
  struct Slot {
    std::shared_ptr<bool> active;
    std::shared_ptr<Observer> fn;
    void call(const T& value) const { (*fn)(value); }
  };
  T value_{};
  mutable std::vector<Slot> observers_;
};

}  // namespace pindrel::platform
