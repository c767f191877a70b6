/*
 * Takes one update session at a time from the feed to the swapped application folder. Core holds
 * the session and changes it on the main loop; the download and the two background tasks work
 * elsewhere and post their results back. Each posted result carries the session's id and a weak
 * pointer to Core, so an answer to a session that has ended is dropped. A failure does not end the
 * session by itself: it stays until the driver's acknowledgement reaches endSession, which clears
 * up. The public check methods do nothing until start has accepted the key and the feed address.
 */
#include "platform/updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "platform/runtime/file_io.h"
#include "platform/runtime/check.h"
#include "platform/runtime/file_io.h"
#include "platform/updates/archive_extract.h"
#include "platform/updates/feed_address.h"
#include "platform/updates/folder_swap.h"
#include "platform/updates/signature.h"
#include "platform/updates/version_compare.h"

namespace pindrel::platform::updates {
namespace fs = std::filesystem;
namespace {

// A feed is a short list; anything longer is not ours.
constexpr std::size_t kFeedLimit = 1024 * 1024;
// One fixed name lets prepare and endSession find the file without the session storing its path,
// and lets a new download overwrite a leftover one.
constexpr const char* kDownloadName = "update.tar.gz";

std::string lengthText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// `what` begins the sentence. "The update" with an answer of 404 gives "The update could not be
// loaded: the server answered with status 404".
std::string fetchFailure(const char* what, const HttpResult& result) {
  if (const auto* error = std::get_if<TransportError>(&result)) {
    return std::string(what) + " could not be loaded: " + error->description;
  }
  const auto& response = std::get<HttpResponse>(result);
  return std::string(what) + " could not be loaded: the server answered with status " +
         std::to_string(response.status);
}

// The download, written to a file as it arrives, on the HTTP session's thread. It stops the
// exchange as soon as the body outgrows the length the feed gave, or when cancelled.
class DownloadSink final : public HttpBodySink {
 public:
  using Report = std::function<void(std::uint64_t expected, std::uint64_t received)>;

  // The sink takes over `fd` and closes it when destroyed if finishFile has not done so. The two
  // reports share one type, but the first uses only its `expected` argument and the second only
  // `received`.
  DownloadSink(int fd, std::uint64_t limit, Report expectedLength, Report received)
      : fd_(fd), limit_(limit), expectedLength_(std::move(expectedLength)),
        received_(std::move(received)) {}
  ~DownloadSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool begin(int status, const std::vector<HttpHeader>& headers) override {
    // Kept before the answer is refused, so that downloadFinished can name the status even when
    // the stopped exchange comes back as a transport error.
    status_ = status;
    if (status != 200) return false;
    for (const auto& header : headers) {
      // The size test is needed because strncasecmp looks at 14 characters only and would also
      // accept a longer name that begins the same way.
      if (header.name.size() == 14 && ::strncasecmp(header.name.c_str(), "Content-Length", 14) == 0) {
        std::uint64_t length = 0;
        if (std::sscanf(header.value.c_str(), "%lu", &length) == 1) expectedLength_(length, 0);
      }
    }
    return true;
  }

  bool write(std::string_view bytes) override {
    if (cancelled_.load()) return false;
    // Counted before anything is written, so the file cannot outgrow the limit. With a limit of
    // 1000 and 900 bytes saved, a piece of 200 makes the total 1100 and none of that piece is
    // written.
    total_ += bytes.size();
    if (total_ > limit_) {
      overran_ = true;
      return false;
    }
    if (writeAll(fd_, bytes) != bytes.size()) {
      writeError_ = std::strerror(errno);
      return false;
    }
    // Reports the size of this piece, not the running total; whoever shows progress has to add the
    // pieces up.
    received_(0, bytes.size());
    return true;
  }

  // Any thread.
  void cancel() { cancelled_.store(true); }

  // Read after the completion came back, through the main loop.
  int status() const { return status_; }
  std::uint64_t total() const { return total_; }
  bool overran() const { return overran_; }
  const std::string& writeError() const { return writeError_; }
  // A write can succeed and the disk still fail later, so the file counts as saved only after
  // fsync and close. Call it once, after the last write and before the archive is opened by its
  // path.
  bool finishFile() {
    const bool ok = ::fsync(fd_) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  const std::uint64_t limit_;
  Report expectedLength_;
  Report received_;
  // Atomic because the main thread sets it while the HTTP thread may be writing. The plain fields
  // below belong to the HTTP thread until the exchange is over.
  std::atomic<bool> cancelled_{false};
  int status_ = 0;
  std::uint64_t total_ = 0;
  bool overran_ = false;
  std::string writeError_;
};

}  // namespace

// Held by a shared pointer apart from Updater, so that closures still waiting in a loop or task
// can find out that the updater has gone. weak_from_this works only because Updater creates it
// with make_shared.
struct Updater::Core : std::enable_shared_from_this<Updater::Core> {
  enum class Step { checking, found, downloading, preparing, readyToInstall, installing };

  // One check and its follow-up. `item` is set once an update is found, `sink` once a download
  // starts and `staging` once unpacking is prepared; endSession relies on the last two being empty
  // before that.
  struct Session {
    std::uint64_t id = 0;
    bool userInitiated = false;
    Step step = Step::checking;
    std::optional<AppcastItem> item;
    std::shared_ptr<DownloadSink> sink;
    fs::path staging;  // the unpacked update's folder beside the application folder
  };

  Core(Runtime& r, HttpSession& h, Defaults& d, UpdaterSettings s, UserDriver& u,
       UpdaterDelegate& g, QuitAndRelaunch q)
      : runtime(r), http(h), defaults(d), settings(std::move(s)), driver(u), delegate(g),
        quitAndRelaunch(std::move(q)) {}

  Runtime& runtime;
  HttpSession& http;
  Defaults& defaults;
  const UpdaterSettings settings;
  UserDriver& driver;
  UpdaterDelegate& delegate;
  QuitAndRelaunch quitAndRelaunch;

  bool started = false;
  bool automaticChecks = false;
  // Ids only go up, so a closure made for session 3 can never be taken for one of session 4.
  std::uint64_t nextId = 1;
  // Marks the newest timer. Older timers are not taken back; they fire, see another number and do
  // nothing.
  std::uint64_t scheduleGeneration = 0;
  std::optional<Session> session;
  std::shared_ptr<Task> work;

  // --- helpers ------------------------------------------------------------------------------

  bool isCurrent(std::uint64_t id) const { return session && session->id == id; }

  // A closure that runs `body` on the main loop, only while this core lives and `id` is the
  // running session.
  template <typename... Args>
  std::function<void(Args...)> forSession(std::uint64_t id,
                                         std::type_identity_t<std::function<void(Core&, Args...)>> body) {
    // Both tests are made when the closure is called, not when it is made. The locked pointer also
    // keeps the core alive until `body` returns, even if `body` leads to the Updater being
    // destroyed.
    return [weak = weak_from_this(), id, body = std::move(body)](Args... args) {
      auto core = weak.lock();
      if (!core || !core->isCurrent(id)) return;
      body(*core, args...);
    };
  }

  // Posts to the main loop from another thread, with the same guard.
  void postForSession(std::uint64_t id, std::function<void(Core&)> body) {
    // The id is tested again on the main loop, because the session can end between the post and
    // the moment it runs.
    runtime.mainLoop().post([weak = weak_from_this(), id, body = std::move(body)] {
      auto core = weak.lock();
      if (!core || !core->isCurrent(id)) return;
      body(*core);
    });
  }

  // A one-shot answer for the driver: only the first call counts.
  template <typename... Args>
  std::function<void(Args...)> once(std::uint64_t id,
                                   std::type_identity_t<std::function<void(Core&, Args...)>> body) {
    // Shared, because copies of a std::function must agree on whether the answer was given. It is
    // set before the body runs, so a driver that answers again from inside the body has no effect.
    auto used = std::make_shared<bool>(false);
    auto guarded = forSession<Args...>(id, std::move(body));
    return [used, guarded](Args... args) {
      if (*used) return;
      *used = true;
      guarded(args...);
    };
  }

  // --- scheduling ---------------------------------------------------------------------------

  void scheduleBackgroundCheck() {
    if (!automaticChecks) return;
    // Makes any timer still waiting void, so rescheduling never leaves two chains of checks
    // running.
    const std::uint64_t generation = ++scheduleGeneration;
    // Without a stored check the delay stays zero and the check runs at once. With an interval of
    // 24 hours, a check 20 hours ago gives 4 hours, one 30 hours ago gives -6, raised to 0, and
    // one 2 hours "ahead" gives 26, cut to 24.
    Duration delay = Duration(0);
    if (const auto last = defaults.doubleValue(kLastCheckTimeKey)) {
      const auto lastCheck = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::duration<double>(*last)));
      const auto since = runtime.clock().wallNow() - lastCheck;
      // A clock set back (a last check "in the future") counts as a check just made.
      delay = std::clamp(Duration(settings.checkInterval - since), Duration(0), settings.checkInterval);
    }
    runtime.mainLoop().postAfter(delay, [weak = weak_from_this(), generation] {
      auto core = weak.lock();
      if (!core || core->scheduleGeneration != generation) return;
      core->backgroundCheck();
    });
  }

  // Stores seconds since the epoch as a double, the form scheduleBackgroundCheck reads. The time
  // must be stored before scheduling, or the next delay would be worked out from the previous
  // check.
  void noteCheckDone() {
    const auto now = std::chrono::duration<double>(runtime.clock().wallNow().time_since_epoch());
    defaults.set(kLastCheckTimeKey, now.count());
    scheduleBackgroundCheck();
  }

  // --- a session from start to end ----------------------------------------------------------

  void backgroundCheck() {
    if (session) {
      scheduleBackgroundCheck();  // the running session decides; look again a day later
      return;
    }
    beginCheck(false);
  }

  void userCheck() {
    if (session) {
      // A background check still waiting for the feed is taken over, not started again. The flag
      // set here later reaches the driver in UpdateState, so the result is presented as the user's
      // own check.
      if (session->step == Step::checking && !session->userInitiated) {
        session->userInitiated = true;
        driver.showUserInitiatedUpdateCheck(cancellationFor(session->id));
      } else {
        driver.showUpdateInFocus();
      }
      return;
    }
    beginCheck(true);
  }

  Cancellation cancellationFor(std::uint64_t id) {
    return once<>(id, [](Core& core) { core.endSession(); });
  }

  void beginCheck(bool userInitiated) {
    // The session must exist before the driver or the delegate is called, since the cancellation
    // handed out works only for a current id.
    session = Session{nextId++, userInitiated, Step::checking, std::nullopt, nullptr, {}};
    // Copied out because a driver may cancel from inside the call below. The session is then
    // empty, and the later steps do nothing for this id.
    const std::uint64_t id = session->id;
    if (userInitiated) driver.showUserInitiatedUpdateCheck(cancellationFor(id));

    std::string why;
    const std::string feed = delegate.feedURLString();
    const auto url = acceptedUpdateAddress(feed, &why);
    if (!url) {
      fail(id, "The update feed \"" + feed + "\" is not accepted: " + why);
      return;
    }
    // No body sink is given here, so the feed is read from the response's body in feedArrived; the
    // download passes a sink instead.
    HttpRequest request{*url, "GET", {{"Accept", "application/rss+xml, application/xml"}}, {},
                        settings.feedTimeout, nullptr};
    http.start(std::move(request), [weak = weak_from_this(), id](HttpResult result) {
      auto core = weak.lock();
      if (!core) return;
      core->postForSession(id, [result = std::move(result)](Core& c) { c.feedArrived(result); });
    });
  }

  void feedArrived(const HttpResult& result) {
    const std::uint64_t id = session->id;
    // Noted before the answer is judged, so a failed check counts too. Otherwise the old time
    // would stay stored and a feed that is down could be asked again with no delay.
    noteCheckDone();
    const auto* response = std::get_if<HttpResponse>(&result);
    if (response == nullptr || response->status != 200) {
      fail(id, fetchFailure("The update feed", result));
      return;
    }
    if (response->body.size() > kFeedLimit) {
      fail(id, "The update feed is larger than " + lengthText(kFeedLimit));
      return;
    }
    auto parsed = parseAppcast(response->body);
    if (const auto* error = std::get_if<FeedError>(&parsed)) {
      fail(id, "The update feed cannot be read: " + error->description);
      return;
    }
    const auto update = bestUpdate(std::get<std::vector<AppcastItem>>(parsed), settings.app.info.version);
    if (!update) {
      // This too keeps the session open: it ends when the driver acknowledges the message.
      driver.showUpdateNotFound(
          UpdaterError{"Pindrel Recorder " + settings.app.info.shortVersion + " is the latest version."},
          once<>(id, [](Core& core) { core.endSession(); }));
      return;
    }
    // Copied into the session because the parsed list goes when this method returns, and the
    // download and the final checks still need the item.
    session->item = *update;
    session->step = Step::found;
    driver.showUpdateFound(*update, UpdateState{session->userInitiated},
                           once<UpdateChoice>(id, [](Core& core, UpdateChoice choice) {
                             // Any choice other than install ends the session; nothing has been
                             // downloaded yet.
                             if (choice == UpdateChoice::install) {
                               core.beginDownload();
                             } else {
                               core.endSession();
                             }
                           }));
  }

  void beginDownload() {
    const std::uint64_t id = session->id;
    const AppcastItem& item = *session->item;
    session->step = Step::downloading;
    std::string why;
    const auto url = acceptedUpdateAddress(item.archiveURL, &why);
    if (!url) {
      fail(id, "The update's address \"" + item.archiveURL + "\" is not accepted: " + why);
      return;
    }
    // verifyFileSignature would refuse a missing signature as well, but only after the whole
    // archive had been fetched.
    if (item.signature.empty()) {
      fail(id, "The update is not signed; it was not downloaded.");
      return;
    }
    std::error_code error;
    // The error is not looked at here: if the folder could not be made, the open below fails and
    // gives the reason.
    fs::create_directories(settings.downloadFolder, error);
    const fs::path file = settings.downloadFolder / kDownloadName;
    // O_TRUNC matters when an earlier file is still there: a longer one would otherwise leave its
    // tail behind the new bytes. Mode 0600 applies when the file is created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      fail(id, "The update cannot be saved in \"" + settings.downloadFolder.string() +
                   "\": " + std::strerror(errno));
      return;
    }
    // The feed's length becomes the sink's limit. Both reports are called on the HTTP thread, so
    // they only post, and the driver is called on the main loop.
    auto sink = std::make_shared<DownloadSink>(
        fd, item.length,
        [weak = weak_from_this(), id](std::uint64_t expected, std::uint64_t) {
          if (auto core = weak.lock()) {
            core->postForSession(id, [expected](Core& c) {
              c.driver.showDownloadDidReceiveExpectedContentLength(expected);
            });
          }
        },
        [weak = weak_from_this(), id](std::uint64_t, std::uint64_t received) {
          if (auto core = weak.lock()) {
            core->postForSession(id, [received](Core& c) { c.driver.showDownloadDidReceiveData(received); });
          }
        });
    session->sink = sink;
    // Shown before the request starts, so the driver hears of the download before any of its
    // progress.
    driver.showDownloadInitiated(once<>(id, [](Core& core) { core.endSession(); }));
    HttpRequest request{*url, "GET", {}, {}, settings.downloadTimeout, sink};
    http.start(std::move(request), [weak = weak_from_this(), id](HttpResult result) {
      auto core = weak.lock();
      if (!core) return;
      core->postForSession(id, [result = std::move(result)](Core& c) { c.downloadFinished(result); });
    });
  }

  void downloadFinished(const HttpResult& result) {
    const std::uint64_t id = session->id;
    const AppcastItem item = *session->item;
    DownloadSink& sink = *session->sink;
    // The sink's own reasons come first. Refusing bytes stops the exchange, and the transport's
    // account of that would hide why it was stopped.
    if (sink.overran()) {
      fail(id, "The download is longer than the " + lengthText(item.length) +
                   " the update feed gives; it was stopped.");
      return;
    }
    if (!sink.writeError().empty()) {
      fail(id, "The update could not be saved: " + sink.writeError());
      return;
    }
    if (std::holds_alternative<TransportError>(result) && sink.status() != 0 && sink.status() != 200) {
      fail(id, "The update could not be loaded: the server answered with status " +
                   std::to_string(sink.status()));
      return;
    }
    if (const auto* response = std::get_if<HttpResponse>(&result); !response || response->status != 200) {
      fail(id, fetchFailure("The update", result));
      return;
    }
    // Catches a download that is too short, as one that is too long was stopped in write. If the
    // feed says 1000 bytes and 950 arrive, it is refused here.
    if (sink.total() != item.length) {
      fail(id, "The download has " + lengthText(sink.total()) + ", not the " +
                   lengthText(item.length) + " the update feed gives.");
      return;
    }
    if (!sink.finishFile()) {
      fail(id, "The update could not be saved.");
      return;
    }
    session->step = Step::preparing;
    prepare(id, item);
  }

  // Off the main thread: signature, unpacking, and the check of what was unpacked.
  void prepare(std::uint64_t id, const AppcastItem& item) {
    const fs::path archive = settings.downloadFolder / kDownloadName;
    const fs::path staging = scratchPathBeside(settings.app.root, "update");
    // Recorded before the task starts, so endSession can remove the folder even when unpacking
    // stops halfway.
    session->staging = staging;
    const AppInfo current = settings.app.info;
    const std::string key = settings.publicKey;
    auto weak = weak_from_this();
    work = runtime.startTask("update-prepare", [weak, id, item, archive, staging, current,
                                                key](TaskContext&) {
      // Locks the core only for the time of one post, so a long unpacking does not keep it alive.
      // The reference capture is sound because `post` is used only while the task's function runs.
      auto post = [&](std::function<void(Core&)> body) {
        if (auto core = weak.lock()) core->postForSession(id, std::move(body));
      };
      // Comes before unpacking, so an archive refused here is never extracted.
      if (auto refused = verifyFileSignature(archive, item.signature, key)) {
        post([why = *refused](Core& c) { c.fail(c.session->id, "The update was not installed: " + why + "."); });
        return;
      }
      post([](Core& c) { c.driver.showDownloadDidStartExtractingUpdate(); });
      std::error_code error;
      // create_directory also returns false for a folder that already exists, so a leftover one
      // has to go first.
      fs::remove_all(staging, error);
      if (!fs::create_directory(staging, error)) {
        post([why = error.message()](Core& c) {
          c.fail(c.session->id, "The update cannot be unpacked beside the application: " + why);
        });
        return;
      }
      auto problem = extractArchive(archive, staging, kAppFolderName, [&](double fraction) {
        post([fraction](Core& c) { c.driver.showExtractionReceivedProgress(fraction); });
      });
      // The contents are examined only when unpacking reported no problem, so the first reason
      // found is the one shown.
      if (!problem) problem = stagedFolderProblem(staging / kAppFolderName, item, current);
      if (problem) {
        post([why = *problem](Core& c) { c.fail(c.session->id, "The update was not installed: " + why + "."); });
        return;
      }
      post([](Core& c) { c.readyToInstall(); });
    });
  }

  // What is wrong with the unpacked folder for it to replace the running one.
  static std::optional<std::string> stagedFolderProblem(const fs::path& folder, const AppcastItem& item,
                                                        const AppInfo& current) {
    const auto info = readAppInfo(folder);
    if (!info) return "the archive holds no application folder with its " + std::string(kInfoFileName);
    if (info->identifier != current.identifier) {
      return "the archive holds another application (\"" + info->identifier + "\")";
    }
    // The signature covers the archive but not the version the feed claims for it. If 2.0 is
    // running and the feed offers 2.1, a correctly signed archive holding 1.9 stops here.
    if (compareVersions(info->version, item.version) != 0) {
      return "the archive holds version " + info->version + ", not the " + item.version +
             " the update feed gives";
    }
    if (!isNewerVersion(info->version, current.version)) {
      return "version " + info->version + " is not newer than " + current.version;
    }
    std::error_code error;
    const auto status = fs::status(folder / kExecutableName, error);
    // A missing file also ends up here: its status is not that of a regular file, and the error
    // code keeps fs::status from throwing.
    if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      return "the archive holds no executable " + std::string(kExecutableName);
    }
    return std::nullopt;
  }

  void readyToInstall() {
    const std::uint64_t id = session->id;
    session->step = Step::readyToInstall;
    // The application folder is still untouched at this point. Any answer but install discards the
    // unpacked folder through endSession.
    driver.showReadyToInstallAndRelaunch(once<UpdateChoice>(id, [](Core& core, UpdateChoice choice) {
      if (choice == UpdateChoice::install) {
        core.install();
      } else {
        core.endSession();
      }
    }));
  }

  void install() {
    const std::uint64_t id = session->id;
    session->step = Step::installing;
    // The closure is empty because this step offers the driver nothing to call back.
    driver.showInstallingUpdate(false, [] {});
    const fs::path staged = session->staging / kAppFolderName;
    const fs::path target = settings.app.root;
    auto weak = weak_from_this();
    work = runtime.startTask("update-install", [weak, id, staged, target](TaskContext&) {
      auto problem = swapInto(staged, target);
      auto core = weak.lock();
      if (!core) return;
      core->postForSession(id, [problem](Core& c) {
        if (problem) {
          c.fail(c.session->id, "The update could not be installed: " + *problem + ".");
          return;
        }
        c.installed();
      });
    });
  }

  // Runs only after a swap without a problem, so the executable's path under the application root
  // now leads into the new folder. With no quitAndRelaunch set, the driver is still told and its
  // acknowledgement ends the session.
  void installed() {
    const std::uint64_t id = session->id;
    if (quitAndRelaunch) quitAndRelaunch(settings.app.root / kExecutableName);
    driver.showUpdateInstalledAndRelaunched(true, once<>(id, [](Core& core) { core.endSession(); }));
  }

  // May be called for a session that has already ended; it then does nothing. Otherwise it stops a
  // running download and shows the reason, and the files stay until the driver's acknowledgement
  // calls endSession.
  void fail(std::uint64_t id, std::string description) {
    if (!isCurrent(id)) return;
    if (session->sink) session->sink->cancel();
    driver.showUpdaterError(UpdaterError{std::move(description)},
                            once<>(id, [](Core& core) { core.endSession(); }));
  }

  // Ends the running session, however it went: the download stops, what was downloaded or
  // unpacked goes, and the driver is told.
  void endSession() {
    if (!session) return;
    if (session->sink) session->sink->cancel();
    std::error_code error;
    // The error code is ignored: the file may never have been made, and a failed removal must not
    // keep the session from ending.
    fs::remove(settings.downloadFolder / kDownloadName, error);
    if (!session->staging.empty()) fs::remove_all(session->staging, error);
    // Cleared before the driver is told, so a driver that asks during the dismissal finds no
    // session in progress and can start a new check.
    session.reset();
    driver.dismissUpdateInstallation();
  }
};

// Looks only at whether a key is present; its form is checked later, in start.
bool canUpdate(const std::optional<AppFolder>& folder, std::string_view publicKey) {
  return folder && !folder->info.identifier.empty() && !publicKey.empty();
}

Updater::Updater(Runtime& runtime, HttpSession& http, Defaults& defaults, UpdaterSettings settings,
                 UserDriver& driver, UpdaterDelegate& delegate, QuitAndRelaunch quitAndRelaunch)
    : core_(std::make_shared<Core>(runtime, http, defaults, std::move(settings), driver, delegate,
                                   std::move(quitAndRelaunch))) {}

Updater::~Updater() {
  // Only the latest task is kept in `work`. Once core_ is released, closures still waiting fail to
  // lock their weak pointer and return.
  if (core_->work) core_->work->cancel();
}

std::optional<UpdaterError> Updater::start() {
  Core& core = *core_;
  PINDREL_DCHECK(!core.started, "the updater was started twice");
  // Both tests come before `started` is set, so after a refusal the check methods stay without
  // effect.
  if (!isValidPublicKey(core.settings.publicKey)) {
    return UpdaterError{"the update key built into the application is not an Ed25519 public key"};
  }
  std::string why;
  const std::string feed = core.delegate.feedURLString();
  if (!acceptedUpdateAddress(feed, &why)) {
    return UpdaterError{"the update feed \"" + feed + "\" is not accepted: " + why};
  }
  core.started = true;
  // A stored "no" is an answer too: the user is not asked again, and scheduleBackgroundCheck
  // returns at once.
  if (const auto stored = core.defaults.boolValue(kAutomaticChecksKey)) {
    core.automaticChecks = *stored;
    core.scheduleBackgroundCheck();
  } else {
    core.driver.requestAutomaticChecksPermission(
        [weak = std::weak_ptr<Core>(core_)](bool automatic, bool) {
          auto living = weak.lock();
          // The answer can come much later, when the updater may be gone. If a choice has been
          // stored in the meantime, that one stands and this answer is dropped.
          if (!living || living->defaults.contains(kAutomaticChecksKey)) return;
          living->defaults.set(kAutomaticChecksKey, automatic);
          living->automaticChecks = automatic;
          living->scheduleBackgroundCheck();
        });
  }
  return std::nullopt;
}

void Updater::checkForUpdates() {
  if (core_->started) core_->userCheck();
}

void Updater::checkInBackground() {
  if (core_->started) core_->backgroundCheck();
}

// Stays true while an error or a "latest version" message waits to be acknowledged, not only while
// work is going on.
bool Updater::sessionInProgress() const { return core_->session.has_value(); }

}  // namespace pindrel::platform::updates
