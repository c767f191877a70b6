/*
 * Drives writeFileAtomically against real files in a temporary home. On success the target holds
 * the new content and mode; on failure a description comes back, the target is untouched and no
 * temporary is left beside it.
 */
#include "platform/runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

mode_t modeOf(const fs::path& file) {
  // Zeroed first, so if stat fails the result is mode 0, which can't match the 0600 expected
  // below.
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicFileTest, ReplacesTheWholeFileWithItsModeAndLeavesNoTemporary) {
  TempHome home;
  const fs::path file = home.root() / "target.json";
  writeFile(file, "a much longer old content than the new one");
  // The leftover sits at the very path the write uses as its temporary and is given 0666, so the
  // final 0600 can't come from reusing it as it was.
  writeFile(file.string() + ".part", "a leftover of a killed write");
  ::chmod((file.string() + ".part").c_str(), 0666);

  EXPECT_EQ(writeFileAtomically(file, "new", {.mode = 0600, .temporarySuffix = ".part"}),
            std::nullopt);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

TEST(AtomicFileTest, AFailedWriteLeavesTheTargetAndNoTemporary) {
  TempHome home;
  const fs::path missingFolder = home.root() / "missing" / "file";
  auto failure = writeFileAtomically(missingFolder, "x");
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());

  // The rename fails when the target is a non-empty folder: the folder stays as it was.
  const fs::path folder = home.root() / "folder";
  writeFile(folder / "inside", "kept");
  EXPECT_TRUE(writeFileAtomically(folder, "x", {.durable = false}).has_value());
  EXPECT_EQ(readFile(folder / "inside"), "kept");
  EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));
}

}  // namespace
}  // namespace pindrel::platform
