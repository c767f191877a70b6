/*
 * Exercises the pool that hands out picture buffers: its bound, the reuse of freed bytes, the
 * black fill and the count under concurrent use. Buffers come from take() as shared pointers, and
 * dropping the last pointer is what gives one back, so the tests call no release method. A null
 * from take() is the ordinary answer once the bound is reached.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/media/media.h"

namespace pindrel::platform::media {
namespace {

TEST(PixelBufferPoolTest, BuffersAreReusedAndBoundedByTheirCount) {
  PixelBufferPool pool({.width = 64, .height = 2, .maxBuffers = 2});
  auto first = pool.take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 64);
  // Four bytes a pixel and no row padding: 64 × 4 = 256 a row, and two rows make 512.
  EXPECT_EQ(first->bytesPerRow(), 256u);
  EXPECT_EQ(first->byteCount(), 512u);
  const std::uint8_t* firstBytes = first->data();

  auto second = pool.take();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pool.take(), nullptr) << "a third buffer is over the bound";
  EXPECT_EQ(pool.inUse(), 2u);

  // A picture shared by two holders goes back only when both let go.
  Picture shared = first;
  first.reset();
  EXPECT_EQ(pool.inUse(), 2u);
  shared.reset();
  EXPECT_EQ(pool.inUse(), 1u);
  auto again = pool.take();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data(), firstBytes) << "the freed bytes are reused, not reallocated";
}

TEST(PixelBufferPoolTest, ABufferMayOutliveItsPool) {
  std::shared_ptr<PixelBuffer> kept;
  {
    PixelBufferPool pool({.width = 16, .height = 16, .maxBuffers = 1});
    kept = pool.take();
    ASSERT_NE(kept, nullptr);
  }
  // Writing every pixel after the pool is gone shows that the buffer's memory does not depend on
  // it.
  kept->fillBlack();
  kept.reset();  // freed without the pool; the sanitizer build catches a bad release
}

TEST(PixelBufferPoolTest, BlackIsOpaqueInBlueGreenRedAlphaOrder) {
  PixelBufferPool pool({.width = 3, .height = 2, .maxBuffers = 1});
  auto buffer = pool.take();
  ASSERT_NE(buffer, nullptr);
  buffer->fillBlack();
  for (std::size_t i = 0; i < buffer->byteCount(); i += 4) {
    EXPECT_EQ(buffer->data()[i + 0], 0);
    EXPECT_EQ(buffer->data()[i + 1], 0);
    EXPECT_EQ(buffer->data()[i + 2], 0);
    EXPECT_EQ(buffer->data()[i + 3], 255);
  }
}

TEST(PixelBufferPoolTest, TakingAndReleasingFromManyThreadsKeepsTheCount) {
  PixelBufferPool pool({.width = 32, .height = 32, .maxBuffers = 4});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto buffer = pool.take();
        // The buffer is dropped at the end of each pass, so a thread holds at most one of the
        // four.
        if (buffer) buffer->data()[0] = 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.inUse(), 0u);
}

}  // namespace
}  // namespace pindrel::platform::media
