// "uploaded.json" in an upload folder: the piece numbers the service holds.
#include "fuzz_support.h"
#include "service/upload_folder.h"

using namespace pindrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const service::UploadFolder folder(fuzz::scratchFolder() / "upload");
  // Runs once, and has to come before writeBytes, because an output stream does not create a
  // missing folder.
  static const bool made = (folder.create(), true);
  (void)made;
  fuzz::writeBytes(folder.dir() / "uploaded.json", fuzz::asText(data, size));
  const auto numbers = folder.readUploaded();
  if (!numbers) return 0;
  // Replaces the raw input on disk, so the second read sees what writeUploaded made of the
  // numbers.
  folder.writeUploaded(*numbers);
  fuzz::check(folder.readUploaded() == numbers, "the uploaded list does not read back");
  return 0;
}
