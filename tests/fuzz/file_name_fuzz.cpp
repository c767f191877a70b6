// A meeting's title (from a window, a browser tab or the service) becomes a folder and a file name.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "recording/file_name.h"

using namespace pindrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Both limits may be 0, so a title cut to nothing is covered as well.
  const std::size_t maxGraphemes = input.ConsumeIntegralInRange<std::size_t>(0, 100);
  const std::size_t maxBytes = input.ConsumeIntegralInRange<std::size_t>(0, 260);
  const std::string title = input.ConsumeRemainingBytesAsString();

  const std::string cut = recording::fileTitle(title, maxGraphemes, maxBytes);
  fuzz::check(cut.size() <= maxBytes, "fileTitle longer than its byte limit");
  fuzz::check(fuzz::isUtf8(cut), "fileTitle is not UTF-8");
  fuzz::check(cut.find_first_of("/:\\") == std::string::npos, "fileTitle holds a separator");
  // Read as unsigned char because the bytes of non-ASCII letters would be negative in a signed
  // char and fail the comparison with 0x20.
  for (unsigned char c : cut) fuzz::check(c >= 0x20 && c != 0x7f, "fileTitle holds a control byte");

  // A fixed date keeps the result dependent on the input alone, so a failing input can be
  // replayed.
  const platform::WallTime date{std::chrono::seconds(1700000000)};
  const std::string base = recording::baseName(title, date);
  fuzz::check(base.size() <= recording::kMaxBaseNameBytes, "baseName too long");
  fuzz::check(base != "." && base != "..", "baseName is a dot name");
  // The empty extension stands for a name without one, as a folder has.
  for (const char* ext : {"", "m4a", "mp4"}) {
    // A base name of full length must still leave room for a three-digit number and the extension.
    const std::string name = recording::numberedName(base, 999, ext);
    fuzz::check(name.size() <= recording::kMaxFileNameBytes, "numbered name too long");
    fuzz::check(name.find('/') == std::string::npos, "numbered name holds a slash");
  }
  return 0;
}
