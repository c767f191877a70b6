// "target.json" in an upload folder: where an unfinished upload resumes to.
#include "common/upload_target.h"
#include "fuzz_support.h"

using namespace pindrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto file = fuzz::scratchFolder() / "target.json";
  fuzz::writeBytes(file, fuzz::asText(data, size));
  const auto target = common::UploadTarget::readFile(file);
  if (!target) return 0;
  fuzz::check(common::UploadTarget::fromJson(target->toJson()) == *target,
              "a target does not read back as itself");
  // The meeting's page stays on the server's host, whatever the stored server and id hold.
  const auto& host = fuzz::serviceHost();
  const auto server = platform::Url::parse(host.resolve(target->server));
  if (const auto page = target->meetingURL(host)) {
    fuzz::check(server && page->host() == server->host(), "a meeting page on another host");
  }
  (void)common::UploadTarget::allowed(target->server, host);
  return 0;
}
