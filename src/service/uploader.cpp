/*
 * Drives one recording's upload from shared flags and sets: callers store pieces on disk and note
 * them under mutex_, and one loop task turns written_, uploaded_ and lost_ into batches and at
 * last into the finish call. A failed exchange comes back as a Failure value, and handleFailure()
 * decides whether the loop takes another turn. The heartbeat task runs beside the loop and can end
 * the same upload, so both go through set() and endOnServer(), where done is final. running_ keeps
 * the loop single: kick() raises it, every exit lowers it, and leaveLoop() looks once more for
 * pieces that arrived meanwhile.
 */
#include "service/uploader.h"

#include <nlohmann/json.hpp>

#include "platform/runtime/check.h"
#include "platform/net/url.h"
#include "platform/runtime/localization.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::service {

namespace fs = std::filesystem;
using upload::Failure;
using upload::Reaction;

namespace {

// The encoded meeting id follows directly, so the trailing slash is needed. The callers' suffixes,
// such as "/chunk-urls" or "/finish", then bring their own leading slash.
constexpr const char* kRecordingsPath = "/api/desktop/recordings/";

// Requests that the HTTP layer refuses before sending anything: the same request is refused at
// every try.
bool refusedHere(platform::TransportErrorCode code) {
  // There is no default, so a compiler that warns about unhandled enumerators points here when a
  // code is added. A value outside the list counts as not refused.
  switch (code) {
    case platform::TransportErrorCode::badURL:
    case platform::TransportErrorCode::unsupportedURL:
    case platform::TransportErrorCode::invalidHeader:
      return true;
    case platform::TransportErrorCode::cancelled:
    case platform::TransportErrorCode::timedOut:
    case platform::TransportErrorCode::cannotFindHost:
    case platform::TransportErrorCode::cannotConnectToHost:
    case platform::TransportErrorCode::networkConnectionLost:
    case platform::TransportErrorCode::notConnectedToInternet:
    case platform::TransportErrorCode::secureConnectionFailed:
    case platform::TransportErrorCode::dataLengthExceedsMaximum:
    case platform::TransportErrorCode::unknown:
      return false;
  }
  return false;
}

// An empty secretAddress, the default, skips the replacement, since an empty search text would
// match at every position. request() uses that default; sendPiece() passes the storage address.
upload::TransferFailure transferFailure(const platform::TransportError& error,
                                        std::string_view secretAddress = {}) {
  std::string description = error.description;
  // The transfer layer may quote the address; a signed storage address never reaches a log line.
  if (!secretAddress.empty()) {
    // Replaces every occurrence. Each search resumes at the start of the inserted words, not
    // behind them, so the loop ends only as long as the address is not itself part of those words.
    for (auto at = description.find(secretAddress); at != std::string::npos;
         at = description.find(secretAddress, at)) {
      description.replace(at, secretAddress.size(), "the piece address");
    }
  }
  return {error.kind() == platform::TransportKind::offline, error.number(),
          std::move(description), refusedHere(error.code)};
}

// The failure of a request that cannot even be formed: an address that is not one.
Failure unsendable(std::string why) {
  // The TransportError is built only to borrow the badURL number, so that an address rejected here
  // is reported like one rejected by the HTTP layer.
  const platform::TransportError badAddress{platform::TransportErrorCode::badURL, std::move(why)};
  return Failure{upload::TransferFailure{false, badAddress.number(), badAddress.description, true}};
}

// The HTTP layer checks every header: a key with a line break (a key may come from a link) is
// refused there, with the other requests it will not make.
platform::HttpHeader authorization(const std::string& key) {
  return platform::HttpHeader{"Authorization", "Bearer " + key};
}

// Lets the runtime's shutdown end an exchange in flight; the context outlives the exchange,
// since send() returns only once it ended.
// The runtime's shutdown ends every exchange, of a task or not.
void cancelWith(platform::HttpRequest& request, const platform::TaskContext* context,
                const platform::Runtime& runtime) {
  if (context != nullptr) {
    request.cancelled = [context] { return context->isCancelled(); };
  } else {
    request.cancelled = [&runtime] { return runtime.isShuttingDown(); };
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation, the folder and resume

Uploader::Uploader(const Services& services, common::UploadTarget target, std::string key,
                   fs::path dir)
    : services_(services),
      target_(std::move(target)),
      key_(std::move(key)),
      folder_(std::move(dir)),
      session_(platform::makeSession(
          platform::SessionConfig{services.timings.sessionRequestTimeout,
                                  services.timings.sessionResourceTimeout},
          services.runtime.clock())) {}

// The task is moved out under the lock and cancelled outside it. The loop task holds a strong
// reference, so this cannot run while loop() does. The heartbeat holds one only during a beat, so
// this may run on the heartbeat's own task when that reference is the last.
Uploader::~Uploader() {
  std::shared_ptr<platform::Task> heartbeat;
  {
    platform::MutexLock lock(mutex_);
    heartbeat = std::move(heartbeat_);
  }
  if (heartbeat) heartbeat->cancel();
}

std::shared_ptr<Uploader> Uploader::create(const Services& services, common::UploadTarget target,
                                           std::string key, fs::path dir) {
  // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
  // object before kick() or startHeartbeat() runs, because they take shared_from_this() and
  // weak_from_this().
  std::shared_ptr<Uploader> uploader(
      new Uploader(services, std::move(target), std::move(key), std::move(dir)));
  // Without its key a folder left by this run could never be resumed: the recording then goes
  // without an upload, and so keeps its local copy.
  if (!services.keys.save(uploader->key_, uploader->target_.meetingId)) {
    throw KeyNotStored("the recording key could not be stored in the keychain");
  }
  uploader->folder_.create();
  uploader->folder_.writeTarget(uploader->target_);
  return uploader;
}

std::vector<fs::path> Uploader::pendingDirs() {
  return UploadFolder::pending(UploadFolder::tracksDir());
}

std::shared_ptr<Uploader> Uploader::resume(const Services& services, const fs::path& dir) {
  UploadFolder folder(dir);
  auto target = folder.readTarget();
  if (!target) return nullptr;
  auto key = services.keys.load(target->meetingId);
  if (!key) {
    // It can never be sent: the recording is kept on this computer instead (when it kept no
    // local copy, the finished-upload hook rebuilds one).
    services.log.write("Upload: no key for meeting " + recording::Log::quoted(target->meetingId) +
                       platform::localized(" — it cannot be resumed; the recording stays on this Mac"));
    if (services.afterUpload) services.afterUpload(folder.recordingDir(), false);
    return nullptr;
  }
  // The key and "target.json" are already where they belong.
  std::shared_ptr<Uploader> uploader(new Uploader(services, *target, std::move(*key), dir));
  std::int64_t written = upload::writtenFromPieceFiles(folder.pieceNumbers());
  auto uploaded = folder.readUploaded();
  {
    // No other thread knows this uploader yet; the lock keeps the GUARDED_BY rule of the fields.
    platform::MutexLock lock(uploader->mutex_);
    uploader->written_ = written;
    if (uploaded) uploader->uploaded_ = std::move(*uploaded);
    // With the recording over, the loop goes on to the finish call once nothing is pending,
    // instead of leaving to wait for more pieces.
    uploader->finishRequested_ = true;
  }
  if (written > 0) return uploader;
  // The folder goes before the key. If the app ends between the two, only an unused key remains;
  // the other order could leave a folder that the next resume hands to the hook as failed.
  folder.remove();
  services.keys.remove(target->meetingId);
  services.log.write("Upload: nothing was recorded for meeting " +
                     recording::Log::quoted(target->meetingId) + " — skipped");
  return nullptr;
}

// The file is written before written_ rises, so a piece handed over in order is on disk before the
// loop can pick it. After a failed write the number is announced all the same: sendBatch() then
// finds no readable copy, notes it as lost and goes on with the rest.
void Uploader::add(std::int64_t number, std::span<const std::uint8_t> data) {
  PINDREL_DCHECK(number >= 1, "piece numbers start at 1");
  if (number < 1) return;
  const auto failure = folder_.writePiece(number, data);
  if (failure) log("Upload: cannot save piece " + std::to_string(number) + ": " + *failure);
  {
    platform::MutexLock lock(mutex_);
    written_ = std::max(written_, number);
    // A piece handed over again after its copy was found missing can be sent after all.
    if (!failure) lost_.erase(number);
  }
  kick();
}

// ---------------------------------------------------------------------------------------------
// Read accessors

Uploader::State Uploader::state() const {
  platform::MutexLock lock(mutex_);
  return state_;
}

std::int64_t Uploader::writtenCount() const {
  platform::MutexLock lock(mutex_);
  return written_;
}

std::int64_t Uploader::unsentCount() const {
  platform::MutexLock lock(mutex_);
  // Pieces are numbered from 1, so the highest number handed over doubles as their count: with
  // pieces 1 to 7 handed over and five uploaded, 2 are unsent. Lost pieces are not subtracted and
  // still count as unsent.
  return written_ - static_cast<std::int64_t>(uploaded_.size());
}

void Uploader::setOnStoppedOnSite(std::function<void()> callback) {
  // Takes no lock: the field is read only in the closure that postStoppedOnSite() posts to the
  // main loop, so this has to run on the main thread too.
  onStoppedOnSite_ = std::move(callback);
}

// ---------------------------------------------------------------------------------------------
// The recording API

Uploader::CallResult Uploader::request(const std::string& path, const std::string& method,
                                       std::optional<std::string> jsonBody,
                                       const platform::TaskContext* context) {
  // Each way to fail comes back as a Failure: an address that cannot be formed, a transport error,
  // or a reply that statusError() rejects. A Reply therefore means that the service accepted the
  // call.
  auto url = services_.host.address(
      target_.server, kRecordingsPath + platform::encodePathSegment(target_.meetingId) + path);
  if (!url) return unsendable("the recording's address is not valid");
  platform::HttpRequest request{*url, method, {authorization(key_)}, {}, services_.timings.callTimeout};
  cancelWith(request, context, services_.runtime);
  if (jsonBody) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(jsonBody);
  }
  // Blocks until the exchange has ended, so no caller may hold mutex_ here.
  platform::HttpResult result = session_->send(std::move(request));
  if (auto* error = std::get_if<platform::TransportError>(&result)) {
    return Failure{transferFailure(*error)};
  }
  auto& response = std::get<platform::HttpResponse>(result);
  if (auto error = upload::statusError(response.status, response.body)) return Failure{*error};
  return Reply{std::move(response.body)};
}

std::optional<Failure> Uploader::sendPiece(std::int64_t number, const std::string& address,
                                           std::string data, const platform::TaskContext& context) {
  // Taken before the data is moved into the request, so that each failure below can name the piece
  // and its size in bytes.
  const Failure::Piece piece{number, static_cast<std::int64_t>(data.size())};
  auto url = platform::Url::parse(address);
  if (!url) return Failure{unsendable("the piece address is not valid").cause, piece};
  // The header list stays empty: a signed address carries its own permission, and the recording
  // key goes only with calls to the recording API.
  platform::HttpRequest request{*url, "PUT", {}, std::move(data), services_.timings.pieceTimeout};
  cancelWith(request, &context, services_.runtime);
  platform::HttpResult result = session_->send(std::move(request));
  if (auto* error = std::get_if<platform::TransportError>(&result)) {
    return Failure{transferFailure(*error, address), piece};
  }
  int status = std::get<platform::HttpResponse>(result).status;
  // Only 200 to 299 counts as stored. A redirect such as 304 is a failure just as 403 is, and the
  // body of the answer is not consulted.
  if (status < 200 || status > 299) return Failure{upload::UploadError::http(status), piece};
  return std::nullopt;
}

std::optional<Failure> Uploader::sendFinish(bool allowMissing, const platform::TaskContext& context) {
  std::optional<std::string> body;
  // With lost pieces the body is {"allowMissing":true}. Otherwise the request has no body, and
  // request() then adds no Content-Type either.
  if (allowMissing) body = nlohmann::json{{"allowMissing", true}}.dump();
  auto result = request("/finish", "POST", std::move(body), &context);
  if (auto* failure = std::get_if<Failure>(&result)) return *failure;
  return std::nullopt;
}

// Best effort: a failed call or an unreadable reply changes nothing, and pieces the service
// already has are then merely sent again. It waits for the answer on the caller's thread.
void Uploader::syncWithServer() {
  auto result = request("", "GET", std::nullopt);
  auto* reply = std::get_if<Reply>(&result);
  if (!reply) return;
  auto status = upload::parseStatusReply(reply->body);
  if (!status) return;
  {
    platform::MutexLock lock(mutex_);
    // Merges instead of replacing, so pieces known here as uploaded stay so. The saved list on
    // disk catches up when sendBatch() next writes the whole set.
    uploaded_.insert(status->uploaded.begin(), status->uploaded.end());
  }
  if (status->finished) endOnServer(/*removeFolderWhenHeld=*/false);
}

void Uploader::cancel(const Services& services, const common::UploadTarget& target,
                      const std::string& key) {
  // Uses the session shared by the process, not an uploader's own: discard() calls this, and its
  // uploader may be gone before the answer comes. For the same reason the callback owns its log
  // prefix and touches neither target nor key.
  auto url = services.host.address(
      target.server, kRecordingsPath + platform::encodePathSegment(target.meetingId) + "/discard");
  if (!url) return;
  platform::HttpRequest request{*url, "POST", {authorization(key)}, {}, services.timings.callTimeout};
  recording::Log& log = services.log;
  std::string line = "Cancel extra meeting " + recording::Log::quoted(target.meetingId) + ": ";
  services.session.start(std::move(request),
                               [&log, line = std::move(line)](platform::HttpResult result) {
                                 if (auto* error = std::get_if<platform::TransportError>(&result)) {
                                   log.write(line + recording::Log::quoted(error->description));
                                 } else {
                                   log.write(line + "HTTP " +
                                             std::to_string(
                                                 std::get<platform::HttpResponse>(result).status));
                                 }
                               });
}

// ---------------------------------------------------------------------------------------------
// The loop

void Uploader::kick() {
  {
    platform::MutexLock lock(mutex_);
    // Test and set share one hold of the lock, so of two simultaneous callers only one starts a
    // loop. A failed state does not bar a start, so a later add() or finishRecording() tries
    // again; done and unsendable_ do bar it.
    if (running_ || state_.is(State::Kind::done) || unsendable_) return;
    running_ = true;
  }
  // The strong reference lets the upload run on even when the recording side has dropped its own.
  services_.runtime.startTask("upload", [self = shared_from_this()](
                                            platform::TaskContext& context) mutable {
    // Let go of the uploader when the loop ends, not when the task's storage goes.
    auto uploader = std::move(self);
    uploader->loop(context);
  });
}

// Each turn sends a batch if pieces are pending, otherwise calls the finish if the recording has
// ended, otherwise leaves. The shared fields are read afresh at each turn, so pieces added during
// a batch are seen by the next one.
void Uploader::loop(platform::TaskContext& context) {
  for (;;) {
    if (context.isCancelled()) {
      stopForShutdown();
      return;
    }
    upload::PieceNumbers batch;
    bool finishRequested = false;
    {
      platform::MutexLock lock(mutex_);
      if (cancelled_) {
        running_ = false;
        return;
      }
      // With 15 pieces written, 1 to 3 uploaded and 5 lost, eleven numbers remain: a batch of ten
      // takes 4 and 6 to 14, and 15 waits for the next turn.
      batch = upload::pendingPieces(written_, uploaded_, lost_, upload::kBatchSize);
      finishRequested = finishRequested_;
    }
    const bool hadPending = !batch.empty();
    std::optional<Failure> failure;
    if (hadPending) {
      failure = sendBatch(batch, context);
      // A batch cut short by the shutdown is no recovery, and its failure no failure.
      if (context.isCancelled()) {
        stopForShutdown();
        return;
      }
      if (!failure) {
        std::optional<std::string> line;
        {
          platform::MutexLock lock(mutex_);
          // Once dropped or ended on the service, the state is final; the next turn leaves.
          if (!cancelled_) {
            // The state is read, judged and replaced in one hold of the lock, so a discard()
            // cannot slip in between and have its done state overwritten.
            auto end = upload::batchEnd(state_);
            line = std::move(end.line);
            state_ = std::move(end.state);
          }
        }
        if (line) log(*line);
        // A completed batch ends the run of failures, so the next passing failure is counted from
        // the start again.
        failures_ = 0;
        continue;
      }
    } else if (!finishRequested) {
      // The recording still runs and nothing waits; the next add() starts a new loop through
      // kick().
      leaveLoop();
      return;
    } else {
      bool allowMissing = false;
      {
        platform::MutexLock lock(mutex_);
        // Nothing is pending at this point, so a number in lost_ will not be sent unless it is
        // handed over again. The finish call has to admit the gap.
        allowMissing = !lost_.empty();
      }
      failure = sendFinish(allowMissing, context);
      if (!failure) {
        set(State::done());
        // The state is already done here, so a late answer to the heartbeat makes endOnServer()
        // and set() return at once while the key and folder go.
        services_.keys.remove(target_.meetingId);
        log("Upload: done, Pindrel is processing the meeting");
        folder_.remove();
        callAfterUpload(true);
        leaveLoop();
        return;
      }
    }
    // An exchange ended by the shutdown also arrives as a failure. It must not reach
    // handleFailure(), which could mark the upload as failed.
    if (context.isCancelled()) {
      stopForShutdown();
      return;
    }
    switch (handleFailure(*failure, hadPending, context)) {
      case Next::nextTurn:
        continue;
      case Next::leave:
        leaveLoop();
        return;
      // Reached when a pause was cut short. running_ falls without leaveLoop(), so that no new
      // loop is started.
      case Next::stop: {
        platform::MutexLock lock(mutex_);
        running_ = false;
        return;
      }
    }
  }
}

void Uploader::stopForShutdown() {
  {
    platform::MutexLock lock(mutex_);
    running_ = false;
  }
  log("Upload: stopped as the app quits — the rest is sent at the next launch");
}

std::optional<Failure> Uploader::sendBatch(const upload::PieceNumbers& batch,
                                           const platform::TaskContext& context) {
  // One call asks for the addresses of the whole batch. An empty result means only that no failure
  // occurred: pieces may have turned out lost, or the batch may have been cut short.
  nlohmann::json body{{"numbers", batch}};
  auto result = request("/chunk-urls", "POST", body.dump(), &context);
  if (auto* failure = std::get_if<Failure>(&result)) return *failure;
  auto pairs = upload::parsePieceAddresses(std::get<Reply>(result).body, batch);
  if (!pairs) return Failure{upload::OtherFailure{"the piece addresses are not JSON"}};
  // Asking again at once would loop without end against a service that offers nothing usable.
  if (pairs->empty()) return Failure{upload::OtherFailure{"no usable piece address in the reply"}};
  // A number the reply leaves out is neither uploaded nor lost, so it stays pending and comes up
  // again in a later batch.
  for (auto& pair : *pairs) {
    // Between pieces: the shutdown, or a discard, which removed the folder the pieces are read from.
    if (context.isCancelled()) return std::nullopt;
    auto data = folder_.readPiece(pair.number);
    if (!data) {
      {
        platform::MutexLock lock(mutex_);
        // A file missing after a discard is no loss: discard() sets cancelled_ before it removes
        // the folder.
        if (cancelled_) return std::nullopt;
        lost_.insert(pair.number);
      }
      log("Upload: piece " + std::to_string(pair.number) +
          platform::localized(" is missing on this Mac — it cannot be sent, the rest goes on"));
      continue;
    }
    {
      platform::MutexLock lock(mutex_);
      // Looks again because a discard may have come while the file was being read.
      if (cancelled_) return std::nullopt;
    }
    if (auto failure = sendPiece(pair.number, pair.address, std::move(*data), context)) return failure;
    upload::PieceSet uploaded;
    {
      platform::MutexLock lock(mutex_);
      // Noted after each piece, not after the batch, so a later failure or a restart does not
      // repeat what is already recorded. The full set is copied under the lock, because the file
      // write happens outside it.
      uploaded_.insert(pair.number);
      uploaded = uploaded_;
    }
    folder_.writeUploaded(uploaded);
  }
  return std::nullopt;
}

Uploader::Next Uploader::handleFailure(const Failure& failure, bool hadPending,
                                       platform::TaskContext& context) {
  {
    platform::MutexLock lock(mutex_);
    if (cancelled_) return Next::leave;
  }
  switch (upload::reactionTo(failure, hadPending)) {
    case Reaction::passing: {
      // A passing failure never ends the upload: after the pause, the next turn rebuilds its batch
      // from the current sets, so pieces stored before the failure are not sent again.
      const bool offline = upload::isOffline(failure);
      auto step = upload::passingStep(failures_, offline, state());
      failures_ = step.failures;
      if (step.logAttempt) {
        log("Upload: " + upload::describe(failure) + " — attempt " +
            std::to_string(step.failures) + ", " + (offline ? "no internet" : "will retry"));
      }
      if (step.logNoConnection) log(platform::localized("Upload: no connection — saving on this Mac, will send later"));
      if (step.state) set(*step.state);
      return context.sleepFor(step.pause) ? Next::nextTurn : Next::stop;
    }
    case Reaction::alreadyFinished:
      endOnServer(/*removeFolderWhenHeld=*/false);
      return Next::leave;
    case Reaction::keyRefusedWhileSending:
      // This branch removes neither the key nor the folder, so the pieces not yet sent stay on
      // disk.
      stopHeartbeat();
      set(State::failed(upload::closedByServerText()));
      log(platform::localized("Upload: the key was rejected (recording closed by the server) — the full file "
                              "stays on this Mac"));
      return Next::leave;
    case Reaction::keyRefusedAtFinish:
      // With nothing left to send, a refused key is taken to mean that the service has already
      // closed the recording. endOnServer() then decides from the piece sets whether that is a
      // success.
      endOnServer(/*removeFolderWhenHeld=*/true);
      log("Upload: already finished on the server");
      return Next::leave;
    case Reaction::refused: {
      // Relies on reactionTo() choosing this reaction only for an UploadError cause; with another
      // cause std::get would throw std::bad_variant_access. The missingPieces case rests on the
      // same rule.
      const auto& text = std::get<upload::UploadError>(failure.cause).text;
      set(State::failed(text));
      log("Upload: " + text + platform::localized(" — recording stays on this Mac"));
      return Next::leave;
    }
    case Reaction::unsendable:
      {
        platform::MutexLock lock(mutex_);
        // Unlike the other failures this one is permanent: kick() tests the flag, so later pieces
        // are still saved but start no loop.
        unsendable_ = true;
      }
      stopHeartbeat();
      set(State::failed(upload::unsendableText()));
      log("Upload: " + upload::describe(failure) +
          platform::localized(" — the request cannot be made; the recording stays on this Mac"));
      return Next::leave;
    case Reaction::missingPieces: {
      const auto& missing = std::get<upload::UploadError>(failure.cause).missing;
      upload::MissingStep step;
      {
        platform::MutexLock lock(mutex_);
        ++missingRounds_;
        // Taking the numbers out of uploaded_ makes them pending again. With 1 to 7 uploaded and 3
        // and 5 reported missing, the next batch holds 3 and 5, except for numbers noted in lost_.
        for (auto n : missing) uploaded_.erase(n);
        step = upload::missingStep(missing, lost_, missingRounds_);
      }
      if (step.giveUp) {
        log("Upload: pieces " + upload::listText(missing) +
            " are lost and the server will not finish without them — stopping; Pindrel "
            "assembles what arrived");
        stopHeartbeat();
        set(State::failed(upload::piecesLostText()));
        return Next::leave;
      }
      log("Upload: server is missing pieces " + upload::listText(missing) +
          " — sending them again");
      return context.sleepFor(step.pause) ? Next::nextTurn : Next::stop;
    }
  }
  return Next::leave;
}

void Uploader::leaveLoop() {
  bool again = false;
  {
    platform::MutexLock lock(mutex_);
    running_ = false;
    // While running_ is still true, the kick() of an add() does nothing. Because the lock that
    // lowers running_ also covers this check, either the new piece is seen here or that kick()
    // starts the loop. A failed upload is left out, or it would restart itself at once.
    again = !upload::pendingPieces(written_, uploaded_, lost_, 1).empty() &&
            !state_.is(State::Kind::done) && !state_.is(State::Kind::failed);
  }
  if (again) kick();
}

void Uploader::finishRecording() {
  stopHeartbeat();
  {
    platform::MutexLock lock(mutex_);
    // The flag must be up before kick(): a new loop with nothing pending would otherwise leave
    // without calling the finish.
    finishRequested_ = true;
  }
  kick();
}

void Uploader::discard() {
  {
    platform::MutexLock lock(mutex_);
    // Both fields change before anything is removed: done stops kick() and set(), and cancelled_
    // keeps the loop from taking vanished files for lost ones. The state is written directly, so
    // this calls no finished-upload hook. A piece already on its way is not interrupted.
    state_ = State::done();
    cancelled_ = true;
  }
  stopHeartbeat();
  cancel(services_, target_, key_);
  folder_.remove();
  services_.keys.remove(target_.meetingId);
}

// ---------------------------------------------------------------------------------------------
// The heartbeat

void Uploader::startHeartbeat() {
  std::uint64_t generation = 0;
  std::shared_ptr<platform::Task> previous;
  {
    platform::MutexLock lock(mutex_);
    generation = ++heartbeatGeneration_;
    previous = std::move(heartbeat_);
  }
  if (previous) previous->cancel();
  auto task = services_.runtime.startTask(
      "heartbeat", [weak = weak_from_this(), generation,
                    interval = services_.timings.heartbeatInterval](platform::TaskContext& context) {
        for (bool first = true; !context.isCancelled(); first = false) {
          {
            // The strong reference lasts for one beat and is released before the pause, so a
            // sleeping heartbeat does not keep the uploader alive. The interval is captured by
            // value because it is needed after that release.
            auto self = weak.lock();
            if (!self || !self->beat(first, generation)) return;
          }
          if (!context.sleepFor(interval)) return;
        }
      });
  bool current = false;
  {
    platform::MutexLock lock(mutex_);
    // The task starts outside the lock, so another start or a stop may come before it is stored.
    // If this start took generation 1 and a stop has raised it to 2, the task is cancelled here
    // instead of being stored.
    current = heartbeatGeneration_ == generation;
    if (current) heartbeat_ = task;
  }
  if (!current) task->cancel();
}

void Uploader::stopHeartbeat() {
  std::shared_ptr<platform::Task> heartbeat;
  {
    platform::MutexLock lock(mutex_);
    // Raising the generation also ends a heartbeat whose task is not stored yet, which cancelling
    // heartbeat_ alone would miss.
    ++heartbeatGeneration_;
    heartbeat = std::move(heartbeat_);
  }
  if (heartbeat) heartbeat->cancel();
}

// The first beat of a heartbeat asks for the recording's status, later ones report that it is
// alive; beatVerdict() judges both replies.
bool Uploader::beat(bool first, std::uint64_t generation) {
  {
    platform::MutexLock lock(mutex_);
    if (heartbeatGeneration_ != generation) return false;
  }
  // Not ended with the heartbeat's task: a beat still under way when the heartbeat stops may bring
  // the service's end. The runtime's shutdown ends it.
  auto result = first ? request("", "GET", std::nullopt)
                      : request("/heartbeat", "POST", std::nullopt);
  if (auto* reply = std::get_if<Reply>(&result)) {
    switch (upload::beatVerdict(reply->body)) {
      case upload::BeatVerdict::finishedOnServer:
        closedOnServer();
        break;
      case upload::BeatVerdict::stopRequested:
        stopRequestedOnSite();
        break;
      case upload::BeatVerdict::carryOn:
        break;
    }
    // A stop request does not end the beats. After closedOnServer() has stopped the heartbeat, the
    // raised generation and the cancelled task end it, even though this returns true.
    return true;
  }
  auto* error = std::get_if<upload::UploadError>(&std::get<Failure>(result).cause);
  // Only a refused key ends the heartbeat here. Other failures, such as a lost network, simply
  // wait for the next beat.
  if (!error || error->kind != upload::UploadError::Kind::badKey) return true;
  bool ended = false;
  {
    platform::MutexLock lock(mutex_);
    // A newer heartbeat may have started during the request, and its task must stay. The handle is
    // dropped without a cancel because it belongs to this very task, which ends by returning
    // false.
    if (heartbeatGeneration_ == generation) {
      ++heartbeatGeneration_;
      heartbeat_.reset();
    }
    // The loop may have met the end first; the state and the log line are then not repeated.
    ended = state_.is(State::Kind::failed) || state_.is(State::Kind::done);
  }
  if (!ended) {
    set(State::failed(upload::closedByServerText()));
    log(platform::localized("Upload: Pindrel closed this recording (long break) — keeping the full file on this Mac"));
  }
  return false;
}

void Uploader::closedOnServer() {
  {
    platform::MutexLock lock(mutex_);
    if (cancelled_) return;
    // Test and set in one hold let the closing run once and make the loop leave. state_ is left
    // alone, because endOnServer() returns early when it finds done.
    cancelled_ = true;
  }
  stopHeartbeat();
  log("Upload: Pindrel already closed this recording — stopping here; Pindrel assembles what "
      "arrived");
  endOnServer(/*removeFolderWhenHeld=*/true);
  postStoppedOnSite();
}

void Uploader::stopRequestedOnSite() {
  {
    platform::MutexLock lock(mutex_);
    if (stopReported_) return;
    // Later beats may bring the same request again, so it is reported once per uploader. The
    // upload itself goes on: neither the state nor the loop is touched.
    stopReported_ = true;
  }
  log("Upload: «Stop» was pressed on the Pindrel site — stopping the recording here");
  postStoppedOnSite();
}

// ---------------------------------------------------------------------------------------------
// State and its consequences

bool Uploader::serviceHoldsEveryPieceLocked() const {
  // The lost set is left empty on purpose, since a lost piece is one the service lacks. With 5
  // written, 3 lost and the others uploaded, the loop has nothing to send, yet this returns false.
  return upload::pendingPieces(written_, uploaded_, /*lost=*/{}, 1).empty();
}

void Uploader::endOnServer(bool removeFolderWhenHeld) {
  bool finishRequested = false;
  bool holdsEveryPiece = false;
  {
    platform::MutexLock lock(mutex_);
    // Already finished here (a late answer after the finish): nothing is left to end.
    if (state_.is(State::Kind::done)) return;
    finishRequested = finishRequested_;
    holdsEveryPiece = serviceHoldsEveryPieceLocked();
  }
  auto end = upload::endedOnServer(finishRequested, holdsEveryPiece);
  // The key goes on both paths, whether or not the service holds everything.
  services_.keys.remove(target_.meetingId);
  if (end.callHookWithSuccess) {
    {
      platform::MutexLock lock(mutex_);
      // Done is stored before the folder is removed, so that kick() starts no loop that would look
      // for its files.
      state_ = State::done();
    }
    if (removeFolderWhenHeld) folder_.remove();
    callAfterUpload(true);
  } else {
    // The folder stays: the service lacks pieces that only this computer holds.
    set(end.state);
  }
}

void Uploader::set(const State& next) {
  State before = State::sending();
  bool finishRequested = false;
  {
    platform::MutexLock lock(mutex_);
    // Done is final: a late batch or failure must not revive a finished or dropped upload.
    if (state_.is(State::Kind::done)) return;
    before = state_;
    state_ = next;
    finishRequested = finishRequested_;
  }
  // Judged by the state that was replaced as well as the new one, both taken in the same hold, so
  // the transition examined is the one that was made.
  if (upload::failureEndsUpload(before, next, finishRequested)) callAfterUpload(false);
}

void Uploader::callAfterUpload(bool success) {
  // The hook is optional; calling an empty std::function would throw std::bad_function_call.
  if (services_.afterUpload) services_.afterUpload(folder_.recordingDir(), success);
}

void Uploader::postStoppedOnSite() {
  // The closure may run after the uploader is gone, so it holds a weak reference and then does
  // nothing.
  services_.runtime.mainLoop().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->onStoppedOnSite_) self->onStoppedOnSite_();
  });
}

void Uploader::log(const std::string& line) const { services_.log.write(line); }

}  // namespace pindrel::service
