/*
 * Probes the service hosts on a temporary loop, bounded by a wait, then reports the address in use
 * and the feed derived from it.
 */
#include "shell/host_check.h"

#include <memory>

#include "platform/runtime/dispatch.h"

namespace pindrel::shell {

std::string updateFeedURL(const platform::Defaults& defaults, const common::PindrelHost& host) {
  if (auto stored = defaults.stringValue("updateFeedURL")) return *stored;
  return host.current() + "/downloads/linux/appcast.xml";
}

std::vector<std::string> hostCheckLines(common::PindrelHost& host, service::HostProbe& probe,
                                        const platform::Defaults& defaults, platform::Duration wait) {
  auto loop = std::make_shared<platform::CommandLineLoop>();
  // Both answers in, or the wait over: whichever comes first ends the loop.
  probe.probe([loop] { loop->quit(); });
  // The timer holds the loop weakly and does nothing once it is gone; the probe's callback owns a
  // share, so a late answer can still quit it.
  loop->postAfter(wait, [weak = std::weak_ptr<platform::CommandLineLoop>(loop)] {
    if (auto living = weak.lock()) living->quit();
  });
  loop->run();

  const std::string current = host.current();
  // Any current address but the third in the list counts as the primary being up, so the list
  // needs at least three entries.
  const bool primaryUp = current != host.all()[2];
  return {
      "hosttest: primaryUp=" + std::string(primaryUp ? "true" : "false") + " current=" + current,
      "hosttest: old meeting server → " + host.resolve(host.all()[2]) + "; feed " +
          updateFeedURL(defaults, host),
  };
}

}  // namespace pindrel::shell
