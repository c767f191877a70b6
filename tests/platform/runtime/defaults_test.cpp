/*
 * Exercises the Defaults store through its JSON file: values written with set are read back, often
 * by a second store on the same path, which proves they reached the disk. The store also has to
 * notice a file replaced behind its back, move damaged content aside before starting empty, and
 * keep its file private. One test writes from several threads, so a single store object has to
 * cope with concurrent set calls.
 */
#include "platform/runtime/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/runtime/report.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

class DefaultsTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path file = home.configHome() / "Pindrel Recorder" / "defaults.json";
  void SetUp() override { fs::create_directories(file.parent_path()); }

  // Finds the damaged files the store has set aside, which sit next to the file under its name
  // plus ".damaged-" and a further part.
  std::vector<fs::path> asideFiles() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with("defaults.json.damaged-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

TEST_F(DefaultsTest, ValuesSurviveANewStoreOnTheSameFile) {
  {
    Defaults defaults(file);
    defaults.set("keepLocalCopy", false);
    defaults.set("count", 7);
    defaults.set("ratio", 0.25);
    defaults.set("micUID", "alsa_input.usb");
  }
  Defaults again(file);
  EXPECT_EQ(again.boolValue("keepLocalCopy"), false);
  EXPECT_EQ(again.integerValue("count"), 7);
  EXPECT_EQ(again.doubleValue("ratio"), 0.25);
  EXPECT_EQ(again.stringValue("micUID"), "alsa_input.usb");
  EXPECT_FALSE(again.contains("absent"));
  EXPECT_EQ(again.boolValue("absent"), std::nullopt);
  // The form with a second argument falls back to it when the key is absent.
  EXPECT_TRUE(again.boolValue("absent", true));
}

TEST_F(DefaultsTest, ReadsConvertBetweenNumberKindsOnly) {
  Defaults defaults(file);
  defaults.set("flag", true);
  defaults.set("number", 3);
  defaults.set("fraction", 2.75);
  defaults.set("text", "yes");
  EXPECT_EQ(defaults.integerValue("flag"), 1);
  EXPECT_EQ(defaults.boolValue("number"), true);
  // 2.75 is cut to 2, not rounded to 3.
  EXPECT_EQ(defaults.integerValue("fraction"), 2);
  EXPECT_EQ(defaults.doubleValue("number"), 3.0);
  EXPECT_EQ(defaults.stringValue("number"), "3");
  EXPECT_EQ(defaults.boolValue("text"), std::nullopt);
  EXPECT_EQ(defaults.integerValue("text"), std::nullopt);
  // Only a stored Boolean is one for the strict read.
  EXPECT_EQ(defaults.storedBool("flag"), true);
  EXPECT_EQ(defaults.storedBool("number"), std::nullopt);
  EXPECT_EQ(defaults.storedBool("text"), std::nullopt);
  EXPECT_EQ(defaults.storedBool("absent"), std::nullopt);
}

TEST_F(DefaultsTest, RemoveForgetsTheKeyOnDisk) {
  Defaults defaults(file);
  defaults.set("a", 1);
  defaults.remove("a");
  // A fresh store reads the file, so this fails if the key was removed from memory alone.
  EXPECT_FALSE(Defaults(file).contains("a"));
}

TEST_F(DefaultsTest, SeesAChangeMadeByAnotherProcess) {
  Defaults defaults(file);
  defaults.set("a", 1);
  // Another writer replaces the file by a rename, as this store does itself.
  writeFile(file.string() + ".other", R"({"a": 2, "b": "x"})");
  fs::rename(file.string() + ".other", file);
  EXPECT_EQ(defaults.integerValue("a"), 2);
  EXPECT_EQ(defaults.stringValue("b"), "x");
  defaults.set("c", true);
  Defaults other(file);
  EXPECT_EQ(other.integerValue("a"), 2);  // its change was not overwritten by stale values
  EXPECT_EQ(other.boolValue("c"), true);
}

TEST_F(DefaultsTest, DamagedFileIsKeptAsideNotEmptied) {
  // The last one parses, but a value that deep overflows the stack when it is copied or written.
  const std::string deep = R"({"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The middle two are valid JSON but have no object at the top level to hold keys, so they count
  // as damaged too.
  for (const std::string& damaged : {std::string("{not json"), std::string("[1, 2]"),
                                     std::string("\"text\""), deep}) {
    SCOPED_TRACE(damaged.substr(0, 20));
    writeFile(file, damaged);
    Defaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    // Each damaged file is kept, also several within one second.
    std::vector<std::string> kept;
    for (const auto& aside : asideFiles()) kept.push_back(readFile(aside));
    // Exactly one byte-for-byte copy: a later round must neither overwrite an earlier aside file
    // nor store its own text twice.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), damaged), 1);
    defaults.set("a", 1);
    EXPECT_EQ(Defaults(file).integerValue("a"), 1);
  }
  EXPECT_EQ(asideFiles().size(), 4u);
}

TEST_F(DefaultsTest, IntegersAboveTheSignedRangeReadAsAbsentNotNegative) {
  // The values are INT64_MAX, one more than it, and UINT64_MAX. A plain cast to int64_t would turn
  // the last two into INT64_MIN and -1.
  writeFile(file, R"({"top": 9223372036854775807, "above": 9223372036854775808,
                      "most": 18446744073709551615})");
  Defaults defaults(file);
  EXPECT_EQ(defaults.integerValue("top"), INT64_MAX);
  EXPECT_EQ(defaults.integerValue("above"), std::nullopt);
  EXPECT_EQ(defaults.integerValue("most"), std::nullopt);
  // Too large for an integer read, yet still not zero, so it reads as true.
  EXPECT_EQ(defaults.boolValue("most"), true);
}

TEST_F(DefaultsTest, TextThatIsNotUtf8IsStoredReplacedAndLaterWritesStillWork) {
  std::vector<std::string> reported;
  setReportSink([&](std::string line) { reported.push_back(std::move(line)); });
  Defaults defaults(file);
  defaults.set("micUID", std::string("usb\xff\xfemic"));
  defaults.set(std::string("bad\xc3key"), true);
  defaults.set("after", 2);
  // The sink refers to the local vector, so it has to go before the test returns.
  setReportSink({});

  Defaults again(file);
  // \xff and \xfe are replaced separately, giving two U+FFFD; in the key, \xc3 starts a sequence
  // that "k" does not continue, so it gives one and the "k" stays.
  EXPECT_EQ(again.stringValue("micUID"), "usb\uFFFD\uFFFDmic");
  EXPECT_EQ(again.boolValue("bad\uFFFDkey"), true);
  EXPECT_EQ(again.integerValue("after"), 2);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_NE(reported[0].find(R"(the value of "micUID" is not UTF-8)"), std::string::npos) << reported[0];
  EXPECT_NE(reported[1].find("a key is not UTF-8"), std::string::npos) << reported[1];
}

TEST_F(DefaultsTest, WritesFromManyThreadsAreAllKept) {
  Defaults defaults(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // i stays below 20, so t * 100 + i gives the threads separate keys: thread 3 writes k300 to
      // k319. The file then has to hold 8 * 20 = 160 keys.
      for (int i = 0; i < 20; ++i) defaults.set("k" + std::to_string(t * 100 + i), i);
    });
  }
  for (auto& thread : threads) thread.join();
  Defaults again(file);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(again.integerValue("k" + std::to_string(t * 100 + i)), i);
  }
}

TEST_F(DefaultsTest, TheFileIsWrittenWholeAndPrivate) {
  Defaults defaults(file);
  defaults.set("a", "b");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "defaults.json") << "left a temporary file";
  }
}

}  // namespace
}  // namespace pindrel::platform
