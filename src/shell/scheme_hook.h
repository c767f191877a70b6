#pragma once
// The desktop's light or dark handed to the windows that paint in it (the floating panel, the
// update panel): each follower is told the scheme when it starts to follow, and again at each
// change of the desktop's setting.
//
// Main thread only.

#include <functional>
#include <vector>

#include "platform/desktop/appearance.h"

namespace pindrel::shell {

class SchemeHook {
 public:
  using Follower = std::function<void(bool dark)>;

  // Takes the appearance's onChange for the hook's life.
  explicit SchemeHook(platform::Appearance& appearance);
  ~SchemeHook();
  SchemeHook(const SchemeHook&) = delete;
  SchemeHook& operator=(const SchemeHook&) = delete;

  void follow(Follower follower);
  bool dark() const;

 private:
  platform::Appearance& appearance_;
  std::vector<Follower> followers_;
};

}  // namespace pindrel::shell
