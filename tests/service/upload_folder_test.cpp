/*
 * Checks how an upload is kept on disk so that it can be taken up again: piece files named by
 * number, the list of uploaded numbers, and the target that marks a folder as pending. Numbers are
 * recovered from file names, so naming and parsing have to agree. The file tests work inside a
 * temporary home, and unreadable JSON is expected to give an empty optional instead of an error.
 */
#include "service/upload_folder.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::service {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

std::vector<std::uint8_t> bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Eight digits is a minimum width: longer numbers are neither cut nor refused.
TEST(UploadFolderTest, PieceFilesAreNamedByAtLeastEightDigits) {
  EXPECT_EQ(UploadFolder::pieceFileName(1), "00000001.m4s");
  EXPECT_EQ(UploadFolder::pieceFileName(123), "00000123.m4s");
  EXPECT_EQ(UploadFolder::pieceFileName(123456789), "123456789.m4s");
  EXPECT_EQ(UploadFolder::pieceFileName(12345678901), "12345678901.m4s");
}

TEST(UploadFolderTest, OnlyDecimalNamesEndingInM4sArePieces) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> number;
  };
  // The number is the whole stem in plain digits, with no sign or space, and starts at 1, so
  // 00000000 is no piece. Padding isn't required, as 5.m4s shows. Twenty nines exceed the 64-bit
  // range and give nothing instead of a wrapped number.
  const Row rows[] = {
      {"00000001.m4s", 1},
      {"00000123.m4s", 123},
      {"5.m4s", 5},
      {"123456789.m4s", 123456789},
      {".m4s", std::nullopt},
      {"abc.m4s", std::nullopt},
      {"12a.m4s", std::nullopt},
      {"00000000.m4s", std::nullopt},
      {"-1.m4s", std::nullopt},
      {"+5.m4s", std::nullopt},
      {" 5.m4s", std::nullopt},
      {"00000001.m4s.part", std::nullopt},
      {"00000001.mp4", std::nullopt},
      {"target.json", std::nullopt},
      {"99999999999999999999.m4s", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UploadFolder::pieceNumber(row.name), row.number);
  }
}

class UploadFolderFiles : public ::testing::Test {
 protected:
  TempHome home;
  // Naming the folder creates nothing on disk; tests that write into it call create() first.
  UploadFolder folder{home.home() / "Pindrel Recordings" / ".tracks" / "rec" / "upload"};
};

TEST_F(UploadFolderFiles, PiecesAreSavedWholeAndReplaced) {
  folder.create();
  // writePiece returns the failure text, so an empty result means success.
  EXPECT_FALSE(folder.writePiece(3, bytes("first")));
  EXPECT_FALSE(folder.writePiece(3, bytes("second")));
  EXPECT_EQ(folder.readPiece(3), "second");
  EXPECT_EQ(readFile(folder.dir() / "00000003.m4s"), "second");
  // No partial file may stay behind under the temporary name, which pieceNumber wouldn't accept as
  // a piece anyway.
  EXPECT_FALSE(fs::exists(folder.dir() / "00000003.m4s.part"));
  // Masks out the read bit for other users, which has to be off because the piece holds recorded
  // media.
  EXPECT_EQ(fs::status(folder.dir() / "00000003.m4s").permissions() & fs::perms::others_read,
            fs::perms::none);
  EXPECT_FALSE(folder.readPiece(4));
  EXPECT_EQ(folder.recordingDir(), home.home() / "Pindrel Recordings" / ".tracks" / "rec");
}

TEST_F(UploadFolderFiles, APieceThatCannotBeWrittenReportsWhy) {
  // No folder was created.
  auto failure = folder.writePiece(1, bytes("x"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "No such file or directory");
}

TEST_F(UploadFolderFiles, ThePieceNumbersComeFromThePieceFilesOnly) {
  EXPECT_TRUE(folder.pieceNumbers().empty());  // no folder
  folder.create();
  EXPECT_TRUE(folder.pieceNumbers().empty());
  // The gap at 3 and 4 is kept: numbers are collected from the names, not counted up to the
  // highest.
  for (const char* name : {"00000001.m4s", "00000002.m4s", "00000005.m4s", ".m4s", "x7.m4s",
                           "00000009.m4s.part", "00000011.mp4", "uploaded.json"}) {
    writeFile(folder.dir() / name, "x");
  }
  EXPECT_EQ(folder.pieceNumbers(), (std::set<std::int64_t>{1, 2, 5}));
}

TEST_F(UploadFolderFiles, UploadedNumbersRoundTripAndDamageReadsAsNothing) {
  folder.create();
  EXPECT_FALSE(folder.readUploaded());
  // Given out of order, the numbers are written in ascending numeric order, with 10 after 2.
  folder.writeUploaded({2, 1, 10});
  EXPECT_EQ(readFile(folder.dir() / "uploaded.json"), "[1,2,10]");
  EXPECT_EQ(folder.readUploaded(), (std::set<std::int64_t>{1, 2, 10}));
  // One bad element spoils the whole list: [1,"2"] gives nothing, not {1}. An empty file also
  // differs from a valid empty list.
  for (const char* damaged : {"[1,2", "{\"a\":1}", "[1,\"2\"]", "[1.5]", ""}) {
    SCOPED_TRACE(damaged);
    writeFile(folder.dir() / "uploaded.json", damaged);
    EXPECT_FALSE(folder.readUploaded());
  }
}

TEST_F(UploadFolderFiles, TargetRoundTripsAndDamageReadsAsNothing) {
  folder.create();
  EXPECT_FALSE(folder.hasTarget());
  EXPECT_FALSE(folder.readTarget());
  common::UploadTarget target{"http://127.0.0.1:1234", "m-1", false};
  folder.writeTarget(target);
  EXPECT_TRUE(folder.hasTarget());
  EXPECT_EQ(folder.readTarget(), target);
  writeFile(folder.dir() / "target.json", R"({"server":"x","meetingId":"m"})");
  // hasTarget still holds for content that readTarget can't use, so the two answers mustn't be
  // taken as one.
  EXPECT_TRUE(folder.hasTarget());
  EXPECT_FALSE(folder.readTarget());
}

TEST_F(UploadFolderFiles, PendingFoldersAreThoseWithATarget) {
  fs::path tracks = home.home() / "Pindrel Recordings" / ".tracks";
  EXPECT_TRUE(UploadFolder::pending(tracks).empty());  // no ".tracks" yet
  // tracksDir() takes no argument, yet has to resolve inside the temporary home.
  EXPECT_EQ(UploadFolder::tracksDir(), tracks);
  for (const char* name : {"b", "a", "c"}) fs::create_directories(tracks / name / "upload");
  writeFile(tracks / "b" / "upload" / "target.json", "{}");
  writeFile(tracks / "a" / "upload" / "target.json", "{}");
  writeFile(tracks / "c" / "upload" / "uploaded.json", "[]");
  writeFile(tracks / "stray-file", "x");
  // Folders come back sorted by path, although b was created first. An empty JSON object is enough
  // to be listed, c lacks a target file, and the stray file is skipped.
  EXPECT_EQ(UploadFolder::pending(tracks),
            (std::vector<fs::path>{tracks / "a" / "upload", tracks / "b" / "upload"}));
}

TEST_F(UploadFolderFiles, RemovingTakesEverythingAndToleratesAMissingFolder) {
  folder.create();
  folder.writePiece(1, bytes("x"));
  folder.remove();
  EXPECT_FALSE(fs::exists(folder.dir()));
  // A second removal must not throw.
  folder.remove();
}

}  // namespace
}  // namespace pindrel::service
