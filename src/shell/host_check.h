#pragma once
// The host check ("--hosttest"): which service base address the application would use, and the
// update feed that follows it.

#include <string>
#include <vector>

#include "common/pindrel_host.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/defaults.h"
#include "service/host_probe.h"

namespace pindrel::shell {

// The update feed: the "updateFeedURL" setting as stored, else the current base address followed
// by "/downloads/linux/appcast.xml" (this platform's own feed). Computed afresh on every use.
std::string updateFeedURL(const platform::Defaults& defaults, const common::PindrelHost& host);

// Main thread. Probes, waits until both answers came or `wait` passed, and gives the two lines.
std::vector<std::string> hostCheckLines(common::PindrelHost& host, service::HostProbe& probe,
                                        const platform::Defaults& defaults, platform::Duration wait);

}  // namespace pindrel::shell
