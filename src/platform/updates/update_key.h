#pragma once
// The update signing key built into the application (the PINDREL_UPDATE_PUBLIC_KEY setting of the
// build): base64 of an Ed25519 public key, empty when the build has none.

#include <string>

namespace pindrel::platform::updates {

const std::string& builtInUpdateKey();

}  // namespace pindrel::platform::updates
