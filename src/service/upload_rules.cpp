/*
 * Turns replies, failures and counts into decisions that are returned as plain values; what a
 * decision depends on comes in as arguments, and the sole thing kept between calls is one
 * localized text. A status outside 2xx becomes an UploadError, and once that is wrapped in a
 * Failure, reactionTo() sorts it into a kind of reaction. Passing failures take their state,
 * logging and pause from passingStep(), and reports of missing pieces go to missingStep(). Reply
 * bodies are read through tolerant helpers for which a field of the wrong type is the same as an
 * absent one.
 */
#include "service/upload_rules.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/runtime/localization.h"
#include "platform/runtime/json_text.h"
#include "platform/net/url.h"
#include "common/log.h"

namespace pindrel::service::upload {

namespace {

using Json = nlohmann::json;

std::optional<Json> parseJson(std::string_view body) {
  Json json = platform::parseJson(body);
  // Unparsable text comes back as a discarded value. Turning it into nothing here keeps it apart
  // from a valid body such as "null".
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::optional<Json> parseObject(std::string_view body) {
  auto json = parseJson(body);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

bool isTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> stringField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer (not a float, not a boolean) that fits.
std::optional<std::int64_t> integerOf(const Json& value) {
  // The unsigned case has to come first: is_number_integer() is also true for unsigned values, and
  // reading one above INT64_MAX as signed would give a negative number.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The list when `key` holds an array of integers only; nothing otherwise.
std::optional<PieceNumbers> integerList(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  PieceNumbers numbers;
  numbers.reserve(it->size());
  for (const Json& item : *it) {
    auto n = integerOf(item);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  return numbers;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  // The prefix alone proves nothing, since an ordinary host name may also begin with "127.", so
  // the parts are checked one by one.
  int parts = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot is seen as an empty last part and refused. After
  // the last real part, start is size + 1 and the loop ends.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    int value = -1;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4;
}

}  // namespace

std::optional<UploadError> statusError(int status, std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
      return UploadError{UploadError::Kind::badKey};
    case 403: {
      // The body only chooses the wording: a 403 with an unreadable body is still a refusal.
      auto object = parseObject(body);
      bool exhausted = object && stringField(*object, "code") == "plan_minutes_exhausted";
      return UploadError{UploadError::Kind::refused, {},
                         platform::localized(exhausted ? "No recording hours left on your plan"
                                                       : "Pindrel refused the recording")};
    }
    case 409: {
      auto object = parseObject(body);
      // A missing or malformed list becomes an empty one, which missingStep() answers with a
      // pause. An unreadable body falls through to alreadyFinished.
      if (object && stringField(*object, "code") == "missing_chunks") {
        return UploadError{UploadError::Kind::missing,
                           integerList(*object, "missing").value_or(PieceNumbers{})};
      }
      return UploadError{UploadError::Kind::alreadyFinished};
    }
    case 413:
      return UploadError{UploadError::Kind::refused, {},
                         platform::localized("No space left in Pindrel")};
    default:
      // Server errors, redirects and status 0 all land here, and reactionTo() treats them as
      // passing, so they are tried again.
      return UploadError::http(status);
  }
}

BeatVerdict beatVerdict(std::string_view body) {
  auto object = parseObject(body);
  // An unreadable heartbeat reply must not end a recording that is still running.
  if (!object) return BeatVerdict::carryOn;
  if (isTrue(*object, "finished")) return BeatVerdict::finishedOnServer;
  if (isTrue(*object, "stopped") || isTrue(*object, "stopRequested")) {
    return BeatVerdict::stopRequested;
  }
  return BeatVerdict::carryOn;
}

std::optional<StatusReply> parseStatusReply(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return std::nullopt;
  return StatusReply{integerList(*object, "uploaded").value_or(PieceNumbers{}),
                     isTrue(*object, "finished")};
}

bool acceptablePieceAddress(std::string_view address) {
  auto url = platform::Url::parse(address);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  return url->scheme() == "http" && isLoopbackHost(url->host());
}

std::optional<std::vector<PieceAddress>> parsePieceAddresses(std::string_view body,
                                                             const PieceNumbers& asked) {
  auto json = parseJson(body);
  if (!json) return std::nullopt;
  std::vector<PieceAddress> pairs;
  if (!json->is_object()) return pairs;
  auto urls = json->find("urls");
  if (urls == json->end() || !urls->is_array()) return pairs;
  // Numbers are struck off this set as they are used. With 3 and 4 asked for, a reply naming 4, 3,
  // 4, 9 yields 4 and 3, which the sort below puts in order.
  PieceSet wanted(asked.begin(), asked.end());
  for (const Json& item : *urls) {
    if (!item.is_object()) continue;
    auto number = item.find("number");
    if (number == item.end()) continue;
    auto n = integerOf(*number);
    auto address = stringField(item, "url");
    // This check comes before the number is struck off, so an entry with a bad address does not
    // block a later usable entry for the same piece.
    if (!n || !address || !acceptablePieceAddress(*address)) continue;
    // A number not asked for is never read from disk; a number named twice is sent once.
    if (wanted.erase(*n) == 0) continue;
    pairs.push_back({*n, std::move(*address)});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const PieceAddress& a, const PieceAddress& b) { return a.number < b.number; });
  return pairs;
}

std::string describe(const Failure& failure) {
  std::string text;
  if (failure.piece) {
    // Whole-number division: a piece under 1024 bytes is shown as 0 KB.
    text = "piece " + std::to_string(failure.piece->number) + " (" +
           std::to_string(failure.piece->bytes / 1024) + " KB) to storage: ";
  }
  struct Describer {
    std::string operator()(const UploadError& e) const {
      switch (e.kind) {
        case UploadError::Kind::http:
          return "HTTP " + std::to_string(e.status);
        case UploadError::Kind::missing:
          return "missing pieces " + listText(e.missing);
        case UploadError::Kind::refused:
          return e.text;
        case UploadError::Kind::badKey:
          return "the recording key was rejected";
        case UploadError::Kind::alreadyFinished:
          return "the recording is already finished";
      }
      return {};
    }
    std::string operator()(const TransferFailure& e) const {
      return "network error " + std::to_string(e.code) + " (" +
             recording::Log::quoted(e.description) + ")";
    }
    std::string operator()(const OtherFailure& e) const {
      return recording::Log::quoted(e.description);
    }
  };
  return text + std::visit(Describer{}, failure.cause);
}

bool isOffline(const Failure& failure) {
  auto* transfer = std::get_if<TransferFailure>(&failure.cause);
  return transfer && transfer->offline;
}

Reaction reactionTo(const Failure& failure, bool hadPending) {
  if (auto* transfer = std::get_if<TransferFailure>(&failure.cause)) {
    // Being offline makes no difference here; passingStep() handles it through its own argument.
    return transfer->refusedHere ? Reaction::unsendable : Reaction::passing;
  }
  auto* error = std::get_if<UploadError>(&failure.cause);
  // An OtherFailure, such as a reply that is not JSON, is retried.
  if (!error) return Reaction::passing;
  switch (error->kind) {
    case UploadError::Kind::http:
      return Reaction::passing;
    case UploadError::Kind::alreadyFinished:
      return Reaction::alreadyFinished;
    case UploadError::Kind::badKey:
      return hadPending ? Reaction::keyRefusedWhileSending : Reaction::keyRefusedAtFinish;
    case UploadError::Kind::refused:
      return Reaction::refused;
    case UploadError::Kind::missing:
      return Reaction::missingPieces;
  }
  return Reaction::passing;
}

platform::Duration retryPause(int failures) {
  // The pauses run 1, 6, 9, 12 s and so on, reaching the 30 s limit at the tenth failure.
  if (failures <= 1) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(3 * failures, 30));
}

// Failures 1, 2, 3, 10, 20, 30 and so on are logged, so a long outage does not flood the log.
bool logsAttempt(int failures) { return failures < 4 || failures % 10 == 0; }

// A single failure with the network up leaves the state unset, so one hiccup is not shown as slow.
// For example, three earlier failures and no offline flag give failures 4, state slow, no attempt
// line and a 12 s pause.
PassingStep passingStep(int failuresBefore, bool offline, const UploadState& before) {
  PassingStep step;
  step.failures = failuresBefore + 1;
  step.logAttempt = logsAttempt(step.failures);
  if (offline) {
    // True only on the change to offline, so the line is written once per stretch without a
    // network.
    step.logNoConnection = !before.is(UploadState::Kind::offline);
    step.state = UploadState::offline();
  } else if (step.failures >= 2) {
    step.state = UploadState::slow();
  }
  step.pause = retryPause(step.failures);
  return step;
}

BatchEnd batchEnd(const UploadState& before) {
  BatchEnd end;
  switch (before.kind()) {
    case UploadState::Kind::offline:
      end.line = "Upload: back online, sending the saved pieces";
      break;
    case UploadState::Kind::slow:
      end.line = "Upload: Pindrel answers again, sending the rest";
      break;
    case UploadState::Kind::done:
      // The service ended the recording, or it was dropped, while the batch was in flight.
      end.state = before;
      break;
    case UploadState::Kind::sending:
    case UploadState::Kind::failed:
      break;
  }
  return end;
}

MissingStep missingStep(const PieceNumbers& missing, const PieceSet& lost, int round) {
  // all_of() is true for an empty list, so emptiness is tested first; otherwise a report naming no
  // pieces would give up at once.
  bool allLost = !missing.empty() && std::all_of(missing.begin(), missing.end(), [&](auto n) {
    return lost.contains(n);
  });
  MissingStep step;
  // Rounds 1 to 5 go on and the sixth gives up. If even one named piece is not lost, there is
  // still something to send.
  step.giveUp = round > kMissingRounds || allLost;
  // With no piece named there is nothing to resend, so the pause keeps the loop from asking again
  // immediately. Named pieces are sent without delay.
  if (!step.giveUp && missing.empty()) step.pause = kEmptyMissingPause;
  return step;
}

ServerEnd endedOnServer(bool finishRequested, bool serviceHoldsEveryPiece) {
  if (finishRequested && serviceHoldsEveryPiece) return {UploadState::done(), true};
  return {UploadState::failed(closedByServerText()), false};
}

bool failureEndsUpload(const UploadState& before, const UploadState& after, bool finishRequested) {
  // Comparing with the state before keeps the hook from being called again when the same failure
  // is set twice.
  return finishRequested && after.is(UploadState::Kind::failed) && after != before;
}

std::int64_t writtenFromPieceFiles(const PieceSet& numbers) {
  std::int64_t written = 0;
  // The set is walked in ascending order, which the gap test relies on. Numbers 1, 2, 5 give 5, so
  // 3 and 4 count as written although their files are absent.
  for (const std::int64_t n : numbers) {
    if (n < 1) continue;
    // The + 1 allows exactly kMaxMissingRun skipped numbers: after 5, the number 606 is still
    // accepted (600 skipped) and 607 ends the walk. Both operands are non-negative, so the
    // subtraction cannot overflow.
    if (n - written > kMaxMissingRun + 1) break;
    written = n;
  }
  return written;
}

PieceNumbers pendingPieces(std::int64_t written, const PieceSet& uploaded, const PieceSet& lost,
                           std::size_t limit) {
  PieceNumbers pending;
  // With 5 written, 1 and 2 uploaded and 4 lost, the result is 3 and 5. The limit is tested before
  // each number, so a limit of 0 gives an empty list.
  for (std::int64_t n = 1; n <= written && pending.size() < limit; ++n) {
    if (!uploaded.contains(n) && !lost.contains(n)) pending.push_back(n);
  }
  return pending;
}

std::string listText(const PieceNumbers& numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(numbers[i]);
  }
  return text + "]";
}

std::string closedByServerText() {
  // Localized on the first call and then kept, so each later call returns the same text; the
  // initialization of a local static is thread-safe.
  static const std::string text = platform::localized(
      "Pindrel closed this recording after a long break: the part before the break is in "
      "Pindrel.");
  return text;
}

std::string piecesLostText() {
  return platform::localized("Part of the recording was lost; the rest is in Pindrel");
}

std::string unsendableText() {
  return platform::localized("The recording cannot be sent to Pindrel");
}

}  // namespace pindrel::service::upload
