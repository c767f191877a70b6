// The names of the files in an upload folder, which the resume reads back as piece numbers.
#include "fuzz_support.h"
#include "service/upload_folder.h"

using pindrel::service::UploadFolder;
namespace fuzz = pindrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(fuzz::asText(data, size));
  const auto number = UploadFolder::pieceNumber(name);
  if (!number) return 0;
  fuzz::check(*number >= 1, "a piece number below 1");
  const std::string canonical = UploadFolder::pieceFileName(*number);
  fuzz::check(UploadFolder::pieceNumber(canonical) == number, "a piece name does not read back");
  fuzz::check(canonical.size() >= 12 && canonical.ends_with(".m4s"), "a piece name of another form");
  return 0;
}
