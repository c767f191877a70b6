/*
 * Holds the settings as one JSON object in memory and keeps it in step with a file. Reads and
 * changes take the same lock and call refresh(), which compares the file's stamp with the one last
 * seen and loads the file again only if they differ. Changes then edit the object and save all of
 * it, while the typed getters convert a copy after the lock is released.
 */
#include "platform/runtime/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/runtime/atomic_file.h"
#include "platform/runtime/json_text.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform {
namespace {

using Json = nlohmann::json;

// What identifies one version of the file on disk: a rename by any writer changes the inode.
struct FileStamp {
  // Size and modification time also reveal an edit made in place, which keeps the inode.
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && inode == o.inode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A missing file gives the default stamp, which equals the initial `loaded`, so a new store starts
// empty without trying to read.
FileStamp stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return FileStamp{true, st.st_ino, st.st_size, st.st_mtim};
}

std::string timeStampForName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// The library refuses to write text that is not UTF-8: a bad key or value kept in the store would
// make this write and every later one throw. The bad bytes become U+FFFD, found by the library's
// own writer, and the change is reported.
std::string storableText(std::string text, const std::string& what) {
  const Json asJson = text;
  try {
    (void)asJson.dump();
    return text;
  } catch (const Json::type_error&) {
  }
  // The dump is a quoted, escaped JSON string; parsing it again gives back the plain text. The
  // bytes 61 FF 62 come back as "a", U+FFFD, "b".
  const std::string replaced = asJson.dump(-1, ' ', false, Json::error_handler_t::replace);
  report("Settings: " + what + " is not UTF-8 text; stored as " + replaced);
  return Json::parse(replaced).get<std::string>();
}

}  // namespace

// The guarded members are mutable because a const read may have to reload the file.
struct Defaults::State {
  std::filesystem::path file;
  mutable Mutex mutex;
  mutable Json values GUARDED_BY(mutex) = Json::object();
  mutable FileStamp loaded GUARDED_BY(mutex);
  // Set when a damaged file could not be moved aside: writing would destroy it.
  mutable bool memoryOnly GUARDED_BY(mutex) = false;

  // Re-reads the file when it is not the version last read or written.
  void refresh() const REQUIRES(mutex) {
    FileStamp now = stampOf(file);
    if (now == loaded) return;
    // Recorded before the file is read: a version written after the stat has another stamp and is
    // loaded next time, and a bad file that stays in place is not reported again on each access.
    loaded = now;
    if (!now.exists) {
      values = Json::object();
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string problem;
    Json parsed;
    if (!in) {
      problem = std::string("cannot be read (") + std::strerror(errno) + ")";
    } else {
      std::stringstream text;
      text << in.rdbuf();
      parsed = parseJson(text.str());
      // Valid JSON that is not an object, such as [1], counts as damaged too, since keys can only
      // be looked up in an object.
      if (parsed.is_discarded() || !parsed.is_object()) problem = "is damaged";
    }
    if (problem.empty()) {
      values = std::move(parsed);
      return;
    }
    // Never over an earlier damaged copy: that one may be what the user wants back.
    const std::string base = file.string() + ".damaged-" + timeStampForName();
    std::filesystem::path aside = base;
    // The time stamp is only exact to the second, so names can collide; further copies get "-2",
    // "-3" and so on.
    for (int n = 2; std::filesystem::exists(aside); ++n) aside = base + "-" + std::to_string(n);
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) {
      memoryOnly = true;
      report("Settings: " + file.string() + " " + problem +
             " and cannot be moved aside; changes are kept until quit only");
    } else {
      report("Settings: " + file.string() + " " + problem + "; kept as " + aside.string() +
             " and started afresh");
      // The rename changed what is at this path, so the stamp is taken again; otherwise the next
      // access would see a difference and reload.
      loaded = stampOf(file);
    }
    values = Json::object();
  }

  void save() REQUIRES(mutex) {
    if (memoryOnly) return;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The process id in the suffix keeps two processes from writing to the same temporary file.
    // Mode 0600 lets only the owner read the settings.
    auto failure = writeFileAtomically(
        file, values.dump(2) + "\n",
        {.mode = 0600, .temporarySuffix = ".tmp-" + std::to_string(::getpid())});
    // After a failed write the change stays in memory and `loaded` keeps its old stamp, so reads
    // still see the change while the file is untouched, and the next change writes the whole
    // object again.
    if (failure) {
      report("Settings: cannot write " + file.string() + " (" + *failure + ")");
      return;
    }
    // Taking the stamp of our own write keeps the next refresh() from reading it back.
    loaded = stampOf(file);
  }

  template <typename Fn>
  void change(Fn&& fn) {
    MutexLock lock(mutex);
    // Refreshing first applies the change to the newest file, so keys that another process has
    // saved by then are kept.
    refresh();
    fn(values);
    save();
  }

  void put(std::string_view key, Json value) {
    // Key and text are cleaned before change() takes the lock, and the cleaned key is the one
    // stored.
    std::string name = storableText(std::string(key), "a key");
    if (value.is_string()) {
      value = storableText(value.get<std::string>(), "the value of \"" + name + "\"");
    }
    change([&](Json& values) { values[std::move(name)] = std::move(value); });
  }

  std::optional<Json> read(std::string_view key) const {
    MutexLock lock(mutex);
    refresh();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // Returns a copy, so the caller can use it after the lock is released.
    return *it;
  }
};

// Does not touch the file; the first read or change loads it.
Defaults::Defaults(std::filesystem::path file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
}

Defaults::~Defaults() = default;

std::filesystem::path Defaults::standardFile() {
  return paths::configHome() / paths::kAppFolder / "defaults.json";
}

std::optional<bool> Defaults::boolValue(std::string_view key) const {
  auto value = state_->read(key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  return std::nullopt;
}

std::optional<std::int64_t> Defaults::integerValue(std::string_view key) const {
  auto value = state_->read(key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // A number above the largest signed one reads as absent, as a double out of range does, never
  // wrapped round to a negative.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  // True for unsigned numbers as well, so the range check above has to come first.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // The limit lies just below 2^63, about 9.223e18, so the cast cannot overflow. The cast drops
    // the fraction: 2.7 gives 2 and -2.7 gives -2, while 1e19 reads as absent.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> Defaults::doubleValue(std::string_view key) const {
  auto value = state_->read(key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::optional<std::string> Defaults::stringValue(std::string_view key) const {
  auto value = state_->read(key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Gives the number's JSON text: 5 becomes "5" and 1.5 becomes "1.5". A Boolean reads as absent
  // here.
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

// A stored null, array or object counts as present, although the typed getters report it as
// absent.
bool Defaults::contains(std::string_view key) const { return state_->read(key).has_value(); }

std::optional<bool> Defaults::storedBool(std::string_view key) const {
  auto value = state_->read(key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

void Defaults::set(std::string_view key, bool value) { state_->put(key, value); }

void Defaults::set(std::string_view key, std::int64_t value) { state_->put(key, value); }

void Defaults::set(std::string_view key, double value) { state_->put(key, value); }

void Defaults::set(std::string_view key, std::string value) { state_->put(key, std::move(value)); }

void Defaults::remove(std::string_view key) {
  // Removing an absent key changes nothing in the object, but the file is still written.
  state_->change([&](Json& values) { values.erase(std::string(key)); });
}

const std::filesystem::path& Defaults::file() const { return state_->file; }

}  // namespace pindrel::platform
