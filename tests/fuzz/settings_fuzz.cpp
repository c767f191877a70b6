// "defaults.json": the settings file, which the user or another program may have written.
#include "fuzz_support.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/json_text.h"
#include "platform/runtime/report.h"

using namespace pindrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The comma expression sets the empty sink once, when the first input initializes the static,
  // and it stays for the whole run.
  static const bool quiet = (platform::setReportSink([](std::string) {}), true);
  (void)quiet;
  const auto folder = fuzz::scratchFolder() / "config";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // a damaged file is moved aside, not removed
  std::filesystem::create_directories(folder);
  const auto file = folder / "defaults.json";
  const std::string_view text = fuzz::asText(data, size);
  fuzz::writeBytes(file, text);

  platform::Defaults defaults(file);
  // A separate parse gives the keys. Each is read as all four types, so reads that do not fit the
  // stored value are covered too.
  const auto parsed = platform::parseJson(text);
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      (void)defaults.boolValue(key);
      (void)defaults.integerValue(key);
      (void)defaults.doubleValue(key);
      (void)defaults.stringValue(key);
    }
  }
  // The cut at 64 bytes can fall inside a UTF-8 sequence, so the check asks for some value back,
  // not for the same text.
  defaults.set("after", std::string(text.substr(0, 64)));
  fuzz::check(defaults.stringValue("after").has_value(), "a setting written is not read back");
  defaults.set("count", 3);
  fuzz::check(platform::Defaults(file).integerValue("count") == 3, "a setting is not on disk");
  return 0;
}
