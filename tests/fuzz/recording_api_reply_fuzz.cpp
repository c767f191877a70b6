// The service's replies to the recording API: errors, heartbeats, the status and piece addresses.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz_support.h"
#include "service/upload_rules.h"

using namespace pindrel::service::upload;
namespace fuzz = pindrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Any status from 0 to 999 can come up, so both branches below are reached, including values
  // just outside the range, 199 and 300.
  const int status = input.ConsumeIntegralInRange(0, 999);
  PieceNumbers asked;
  // The count is drawn once, in the initializer. The numbers can be zero, negative or repeated, as
  // each is a full 64-bit value.
  for (int n = input.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    asked.push_back(input.ConsumeIntegral<std::int64_t>());
  }
  const std::string body = input.ConsumeRemainingBytesAsString();

  if (const auto error = statusError(status, body)) {
    fuzz::check(status < 200 || status > 299, "a 2xx reply read as an error");
    (void)describe(Failure{*error, std::nullopt});
  } else {
    fuzz::check(status >= 200 && status <= 299, "an error status read as success");
  }
  (void)beatVerdict(body);
  (void)parseStatusReply(body);

  // Addresses may only be for pieces in asked and must rise strictly. With 5, 2, 2 asked, a result
  // of 2 then 5 passes, while 5 then 2, or 2 twice, aborts.
  if (const auto addresses = parsePieceAddresses(body, asked)) {
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      const auto& piece = (*addresses)[i];
      fuzz::check(std::find(asked.begin(), asked.end(), piece.number) != asked.end(),
                  "an address for a piece that was not asked for");
      fuzz::check(acceptablePieceAddress(piece.address), "an address that may not receive a piece");
      if (i > 0) fuzz::check((*addresses)[i - 1].number < piece.number, "addresses not sorted or twice");
    }
  }
  return 0;
}
