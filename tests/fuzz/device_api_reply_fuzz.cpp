// The service's replies to the device API: the status map, meetings and open recordings.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "service/account.h"
#include "service/device_api.h"

using namespace pindrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // One boolean picks status 200 outright, so many inputs get past the status check and exercise
  // the reading of the body; the others cover 0 to 999.
  const int status = input.ConsumeBool() ? 200 : input.ConsumeIntegralInRange(0, 999);
  // Takes whatever input is left, so it has to come after the status.
  platform::HttpResult result = platform::HttpResponse{status, {}, input.ConsumeRemainingBytesAsString()};
  const auto outcome = service::DeviceApi::interpret(result);
  if (!outcome.ok()) {
    (void)service::describe(outcome.failure());
    return 0;
  }
  fuzz::check(outcome.value().is_object(), "a reply that is not an object");
  const auto meeting = service::Account::meetingFrom(outcome.value(), "https://app.pindrel.example");
  // The address itself is not checked; building it from an arbitrary meeting id just has to finish
  // without a fault.
  if (meeting.ok()) (void)meeting.value().target.meetingURL(fuzz::serviceHost());
  (void)service::Account::recordingsFrom(outcome.value());
  return 0;
}
