// Outside text (links, titles, server replies) is quoted before it goes into a log line.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/log.h"
#include "fuzz_support.h"

using pindrel::recording::Log;
namespace fuzz = pindrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string first = input.ConsumeRandomLengthString(size);
  const std::string second = input.ConsumeRemainingBytesAsString();

  const std::string quoted = Log::quoted(first);
  fuzz::check(fuzz::isUtf8(quoted), "quoted text is not UTF-8");
  for (unsigned char c : quoted) {
    fuzz::check(c >= 0x20 && c != 0x7f, "quoted text holds a control byte");
  }
  // Quoting loses nothing: two texts never look alike in the log.
  if (first != second) fuzz::check(quoted != Log::quoted(second), "two texts quote alike");

  const std::string line = Log::formatLine(pindrel::platform::WallTime{}, quoted);
  fuzz::check(!line.empty() && line.back() == '\n', "a log line does not end in a line feed");
  fuzz::check(line.find('\n') == line.size() - 1, "quoted text splits the log line");
  return 0;
}
