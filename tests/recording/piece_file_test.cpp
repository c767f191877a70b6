/*
 * Checks how recorded pieces are appended to a live file and read back through the number, size
 * and offset noted for them. The tests work in a temporary home and compare the writer's list with
 * what the file really holds. A piece that reached the file whole has an offset; one that did not
 * keeps its number and size but no offset, and the reader gives nothing for it.
 */
#include "recording/piece_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

// Limits how large this process may grow a file, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Growing a file past the limit raises SIGXFSZ, which by default ends the process; with the
    // signal ignored, the write fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starting from the old values leaves the hard limit alone, so the destructor can raise the
    // soft one again without privileges.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST(PieceFileTest, PiecesAreAppendedInOrderAndReadBackWhole) {
  TempHome home;
  fs::path file = home.root() / "live.mp4";
  PieceFile live(file);
  ASSERT_TRUE(live.isOpen());
  EXPECT_TRUE(live.append(1, bytes(10, 1)));
  EXPECT_TRUE(live.append(2, bytes(20, 2)));
  EXPECT_EQ(live.pieces(), (std::vector<PieceEntry>{{1, 10, 0}, {2, 20, 10}}));
  EXPECT_EQ(live.size(), 30u);
  PieceReader reader(file);
  EXPECT_EQ(reader.read(live.pieces()[1]), bytes(20, 2));
  live.close();
  EXPECT_EQ(readFile(file).size(), 30u);
  // After closing, pieces are still counted, without an offset.
  EXPECT_FALSE(live.append(3, bytes(5, 3)));
  EXPECT_EQ(live.pieces().back(), (PieceEntry{3, 5, std::nullopt}));
}

TEST(PieceFileTest, ShortWriteIsCutOffAndNeverRecordedForReplay) {
  TempHome home;
  fs::path file = home.root() / "live.mp4";
  PieceFile live(file);
  {
    FileSizeLimit limit(1000);
    EXPECT_TRUE(live.append(1, bytes(600, 1)));
    EXPECT_FALSE(live.append(2, bytes(600, 2)));  // 400 bytes fit: torn
    EXPECT_TRUE(live.append(3, bytes(300, 3)));   // lands where piece 2 began
  }
  EXPECT_EQ(live.pieces(),
            (std::vector<PieceEntry>{{1, 600, 0}, {2, 600, std::nullopt}, {3, 300, 600}}));
  live.close();
  std::string content = readFile(file);
  ASSERT_EQ(content.size(), 900u);
  // Piece 1 fills bytes 0 to 599 and piece 3 bytes 600 to 899, so none of the 400 torn bytes of
  // piece 2 is left between them.
  EXPECT_EQ(content[599], '\x01');
  EXPECT_EQ(content[600], '\x03');
  PieceReader reader(file);
  EXPECT_EQ(reader.read(live.pieces()[1]), std::nullopt);
  EXPECT_EQ(reader.read(live.pieces()[2]), bytes(300, 3));
}

TEST(PieceFileTest, FileThatCannotBeOpenedStillCountsPieces) {
  TempHome home;
  PieceFile live(home.root() / "missing" / "live.mp4");
  EXPECT_FALSE(live.isOpen());
  EXPECT_FALSE(live.append(1, bytes(5, 1)));
  EXPECT_EQ(live.pieces(), (std::vector<PieceEntry>{{1, 5, std::nullopt}}));
  PieceReader reader(home.root() / "missing" / "live.mp4");
  EXPECT_FALSE(reader.isOpen());
}

TEST(PieceFileTest, ReaderRefusesAPieceBeyondTheEndOfAShortenedFile) {
  TempHome home;
  fs::path file = home.root() / "live.mp4";
  PieceFile live(file);
  live.append(1, bytes(100, 1));
  live.close();
  fs::resize_file(file, 50);
  // The entry still says 100 bytes from offset 0 while 50 are left: the reader gives nothing
  // rather than half a piece.
  EXPECT_EQ(PieceReader(file).read(live.pieces()[0]), std::nullopt);
}

}  // namespace
}  // namespace pindrel::recording
