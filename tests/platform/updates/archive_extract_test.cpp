/*
 * Builds small tar.gz files and checks what extractArchive leaves on disk and what it answers:
 * nothing on success, a reason on refusal. refusalFor judges a single entry by its path, kind and
 * link target, and is tried on its own first. The extraction tests then show that one bad entry
 * stops the whole archive before anything is written, even if it comes last. They share a fixture
 * with a temporary home holding the archive and an empty destination.
 */
#include "platform/updates/archive_extract.h"

#include <gtest/gtest.h>

#include "support/archive_maker.h"
#include "support/temp_home.h"

namespace pindrel::platform::updates {
namespace {

namespace fs = std::filesystem;
using Kind = testing::TarEntry::Kind;
using testing::TarEntry;

// The one top folder the tests allow; an entry outside it is refused.
constexpr const char* kTop = "Pindrel Recorder";

TEST(ArchiveEntryRule, RefusesWhatCouldReachOutsideTheFolder) {
  struct Case {
    ArchiveEntryInfo entry;
    bool refused;
  };
  // A symlink's target is followed from the link's own folder: "../lib/tool" in bin ends in the
  // top folder's lib, while "../outside" directly under the top folder leaves it. A hard link's
  // target is a path from the archive's root instead. A ".." in an entry's own path is refused
  // even where it would stay inside, as in "a/../b".
  const Case cases[] = {
      {{"Pindrel Recorder/", EntryKind::directory, ""}, false},
      {{"Pindrel Recorder/bin/app", EntryKind::file, ""}, false},
      {{"./Pindrel Recorder/app", EntryKind::file, ""}, false},
      {{"Pindrel Recorder/lib/libx.so", EntryKind::symlink, "libx.so.1"}, false},
      {{"Pindrel Recorder/bin/tool", EntryKind::symlink, "../lib/tool"}, false},
      {{"Pindrel Recorder/bin/copy", EntryKind::hardlink, "Pindrel Recorder/bin/app"}, false},
      {{"/etc/passwd", EntryKind::file, ""}, true},
      {{"Pindrel Recorder/../../x", EntryKind::file, ""}, true},
      {{"Pindrel Recorder/a/../b", EntryKind::file, ""}, true},
      {{"Other/app", EntryKind::file, ""}, true},
      {{"app", EntryKind::file, ""}, true},
      {{"", EntryKind::file, ""}, true},
      {{"Pindrel Recorder/escape", EntryKind::symlink, "/etc/passwd"}, true},
      {{"Pindrel Recorder/escape", EntryKind::symlink, "../outside"}, true},
      {{"Pindrel Recorder/bin/escape", EntryKind::symlink, "../../outside"}, true},
      // Down through a link, then up: where ".." lands depends on that link; refused.
      {{"Pindrel Recorder/escape", EntryKind::symlink, "sub/../.."}, true},
      {{"Pindrel Recorder/bin/x", EntryKind::symlink, "lib/.."}, true},
      {{"Pindrel Recorder/empty", EntryKind::symlink, ""}, true},
      {{"Pindrel Recorder/copy", EntryKind::hardlink, "/etc/shadow"}, true},
      {{"Pindrel Recorder/copy", EntryKind::hardlink, "Pindrel Recorder/../x"}, true},
      {{"Pindrel Recorder/null", EntryKind::other, ""}, true},
  };
  for (const Case& c : cases) {
    const auto refusal = refusalFor(c.entry, kTop);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.entry.path << " -> " << c.entry.linkTarget
                                              << (refusal ? ": " + *refusal : std::string());
  }
}

class ArchiveExtractTest : public ::testing::Test {
 protected:
  // Must stay first, since the two paths below are made from its root.
  testing::TempHome home;
  const fs::path archive = home.root() / "update.tar.gz";
  const fs::path destination = home.root() / "staging";
  void SetUp() override { fs::create_directories(destination); }
};

TEST_F(ArchiveExtractTest, UnpacksTheFolderWithItsLinksAndModesAndReportsProgress) {
  auto entries = testing::appFolderEntries("2.0", "new");
  // Mode 04755 carries the set-user-ID bit, which must be gone after unpacking.
  entries.push_back({"Pindrel Recorder/setuid", Kind::file, "x", "", 04755});
  testing::writeTarGz(archive, entries);
  std::vector<double> progress;
  ASSERT_EQ(extractArchive(archive, destination, kTop, [&](double f) { progress.push_back(f); }),
            std::nullopt);
  const fs::path root = destination / kTop;
  EXPECT_EQ(testing::readWholeFile(root / "share" / "notes.txt"), "new");
  EXPECT_EQ(fs::read_symlink(root / "share" / "current"), "notes.txt");
  EXPECT_NE(fs::status(root / "pindrel-recorder").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(root / "setuid").permissions() & fs::perms::set_uid, fs::perms::none);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  // Progress may repeat a value but not fall back, and it has to end at exactly 1.0.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
}

TEST_F(ArchiveExtractTest, AHostileEntryAnywhereMeansNothingIsWritten) {
  struct Case {
    const char* name;
    TarEntry hostile;
  };
  const Case cases[] = {
      {"an absolute path", {"/tmp/pindrel-absolute", Kind::file, "x"}},
      {"a path with ..", {"Pindrel Recorder/../../escaped", Kind::file, "x"}},
      {"a link out", {"Pindrel Recorder/out", Kind::symlink, "", "../../.."}},
      {"an absolute link", {"Pindrel Recorder/out", Kind::symlink, "", "/etc"}},
      {"a device", {"Pindrel Recorder/null", Kind::characterDevice}},
      {"a pipe", {"Pindrel Recorder/pipe", Kind::fifo}},
      {"a hard link out", {"Pindrel Recorder/hard", Kind::hardlink, "", "/etc/passwd"}},
  };
  for (const Case& c : cases) {
    auto entries = testing::appFolderEntries("2.0");
    // The hostile entry last: the good ones before it must not be written either.
    entries.push_back(c.hostile);
    // The archive is written anew for each case, but the destination is shared. It must still be
    // empty after each refusal, or later cases would fail as well.
    testing::writeTarGz(archive, entries);
    const auto refused = extractArchive(archive, destination, kTop);
    // An assertion, not an expectation, because the next line reads the reason.
    ASSERT_TRUE(refused.has_value()) << c.name;
    // These words tie the refusal to an entry, so an archive that merely failed to open would not
    // pass.
    EXPECT_NE(refused->find("the archive holds"), std::string::npos) << *refused;
    EXPECT_TRUE(fs::is_empty(destination)) << c.name;
  }
  // Looks outside the destination, which the emptiness check above does not cover.
  EXPECT_FALSE(fs::exists("/tmp/pindrel-absolute"));
}

TEST_F(ArchiveExtractTest, AnEntryWrittenThroughALinkIsRefused) {
  auto entries = testing::appFolderEntries("2.0");
  // Each of these two entries is acceptable by itself: the link stays inside the folder and the
  // file's path has no "..". Only together do they write through a link, so the extraction has to
  // remember the links it has met.
  entries.push_back({"Pindrel Recorder/lib", Kind::symlink, "", "share"});
  entries.push_back({"Pindrel Recorder/lib/sneaky", Kind::file, "x"});
  testing::writeTarGz(archive, entries);
  const auto refused = extractArchive(archive, destination, kTop);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("inside a link"), std::string::npos) << *refused;
  EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ArchiveExtractTest, DamagedOrForeignFilesAreRefused) {
  testing::writeFile(archive, "not an archive at all");
  EXPECT_TRUE(extractArchive(archive, destination, kTop).has_value());
  // A well-formed archive without entries is refused too, since it brings no application.
  testing::writeTarGz(archive, {});
  EXPECT_TRUE(extractArchive(archive, destination, kTop).has_value());
  // A cut archive: its first half.
  testing::writeTarGz(archive, testing::appFolderEntries("2.0", std::string(200000, 'z')));
  const std::string whole = testing::readWholeFile(archive);
  // Half of the compressed bytes: the start reads well and the fault shows only further in, so a
  // valid beginning must not count as success.
  testing::writeFile(archive, whole.substr(0, whole.size() / 2));
  EXPECT_TRUE(extractArchive(archive, destination, kTop).has_value());
}

}  // namespace
}  // namespace pindrel::platform::updates
