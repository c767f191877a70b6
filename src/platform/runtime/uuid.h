#pragma once
// The one maker of random identifiers: version-4 UUIDs from the system's random source.

#include <string>

namespace pindrel::platform {

// Any thread. A version-4 UUID in its upper-case text form ("0F6A7C52-1D3B-4E5F-8A9B-0C1D2E3F4A5B").
std::string randomUuid();

}  // namespace pindrel::platform
