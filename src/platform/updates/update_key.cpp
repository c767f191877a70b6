/*
 * Keeps the build's update key in one string, made on first use.
 */
#include "platform/updates/update_key.h"

namespace pindrel::platform::updates {

const std::string& builtInUpdateKey() {
  static const std::string key = PINDREL_UPDATE_PUBLIC_KEY;
  return key;
}

}  // namespace pindrel::platform::updates
