/*
 * Calls every follower with the dark flag, on joining and on each change; followers cannot leave,
 * so what they capture must stay valid for the hook's life.
 */
#include "shell/scheme_hook.h"

namespace pindrel::shell {

SchemeHook::SchemeHook(platform::Appearance& appearance) : appearance_(appearance) {
  appearance_.onChange = [this](platform::ColorScheme) {
    for (const Follower& follower : followers_) follower(dark());
  };
}

SchemeHook::~SchemeHook() { appearance_.onChange = nullptr; }

void SchemeHook::follow(Follower follower) {
  follower(dark());
  followers_.push_back(std::move(follower));
}

bool SchemeHook::dark() const { return appearance_.scheme() == platform::ColorScheme::dark; }

}  // namespace pindrel::shell
