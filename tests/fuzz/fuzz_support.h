#pragma once
// What the harnesses share: a scratch folder for the readers that read files, and the checks
// that hold for every input. A failed check aborts, which libFuzzer reports as a crash with the
// input that caused it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/pindrel_host.h"
#include "platform/runtime/defaults.h"

namespace pindrel::fuzz {

// Aborts with `what` when `condition` is false.
inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The JSON library's writer refuses exactly the text that is not UTF-8.
inline bool isUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// A folder of this process's own, removed when the process ends normally. A harness that reads
// files writes each input into it first.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pindrel-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "cannot write the input file");
}

// The service's built-in addresses, with settings of the scratch folder's own (for harnesses that
// link the common library).
inline const common::PindrelHost& serviceHost() {
  static platform::Defaults settings(scratchFolder() / "host-settings.json");
  static const common::PindrelHost host(common::PindrelHost::builtIn(), settings);
  return host;
}

}  // namespace pindrel::fuzz
