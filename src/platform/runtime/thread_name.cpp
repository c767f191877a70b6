/*
 * Shortens a label to what the kernel accepts and gives it to the calling thread.
 */
#include "platform/runtime/thread_name.h"

#include <pthread.h>

namespace pindrel::platform {

std::string threadNameFor(std::string_view label) {
  constexpr std::string_view kCommonPrefix = "pindrel.";
  if (label.starts_with(kCommonPrefix) && label.size() > kCommonPrefix.size()) {
    label.remove_prefix(kCommonPrefix.size());
  }
  // Here label[15] exists; if a two-byte character fills bytes 14 and 15, the cut moves back to
  // 14.
  if (label.size() > kThreadNameBytes) {
    std::size_t cut = kThreadNameBytes;
    // Back off continuation bytes so that the cut falls between characters.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    label = label.substr(0, cut);
  }
  if (label.empty()) return "pindrel";
  return std::string(label);
}

void nameThisThread(std::string_view label) {
  // A name over the limit would be refused whole, not shortened.
  pthread_setname_np(pthread_self(), threadNameFor(label).c_str());
}

}  // namespace pindrel::platform
