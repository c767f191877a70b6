// Pixel buffers and their pool, and the error texts of the media layer. No FFmpeg here, so that
// the screen layer can use pictures without the encoders.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/media/media.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform::media {

namespace {

// Rows are converted with wide vector loads: keep buffers on cache-line boundaries.
constexpr std::size_t kAlignment = 64;

std::uint8_t* allocateBytes(std::size_t count) {
  std::size_t rounded = (count + kAlignment - 1) / kAlignment * kAlignment;
  return static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded));
}

}  // namespace

void PixelBuffer::fillBlack() {
  // Four bytes at a time: blue, green, red 0, alpha 255 in memory order.
  const std::uint32_t black = 0xff000000u;  // little-endian: bytes 00 00 00 ff
  std::size_t pixels = byteCount() / 4;
  auto* out = reinterpret_cast<std::uint32_t*>(bytes_);
  for (std::size_t i = 0; i < pixels; ++i) out[i] = black;
}

struct PixelBufferPool::State {
  Mutex mutex;
  std::vector<std::uint8_t*> free GUARDED_BY(mutex);
  std::size_t out GUARDED_BY(mutex) = 0;
  std::size_t maxBuffers = 0;

  ~State() {
    for (auto* bytes : free) std::free(bytes);
  }
};

PixelBufferPool::PixelBufferPool(Config config)
    : config_(config), state_(std::make_shared<State>()) {
  state_->maxBuffers = config.maxBuffers;
}

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  std::uint8_t* bytes = nullptr;
  {
    MutexLock lock(state_->mutex);
    if (state_->out >= state_->maxBuffers) return nullptr;
    if (!state_->free.empty()) {
      bytes = state_->free.back();
      state_->free.pop_back();
    }
    ++state_->out;
  }
  std::size_t count = static_cast<std::size_t>(config_.width) * 4 * config_.height;
  if (bytes == nullptr) bytes = allocateBytes(count);
  if (bytes == nullptr) {
    MutexLock lock(state_->mutex);
    --state_->out;
    return nullptr;
  }
  std::weak_ptr<State> weak = state_;
  auto release = [weak](PixelBuffer* buffer) {
    std::uint8_t* held = buffer->bytes_;
    delete buffer;
    if (auto state = weak.lock()) {
      MutexLock lock(state->mutex);
      --state->out;
      if (state->free.size() < state->maxBuffers) {
        state->free.push_back(held);
        held = nullptr;
      }
    }
    std::free(held);
  };
  PixelBuffer* buffer = new (std::nothrow) PixelBuffer(config_.width, config_.height, bytes);
  if (buffer == nullptr) {
    std::free(bytes);
    MutexLock lock(state_->mutex);
    --state_->out;
    return nullptr;
  }
  return std::shared_ptr<PixelBuffer>(buffer, release);
}

std::size_t PixelBufferPool::inUse() const {
  MutexLock lock(state_->mutex);
  return state_->out;
}

std::string WriterError::fullDescription() const {
  std::string text = domain + " error " + std::to_string(code);
  if (!step.empty()) text += " in " + step;
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string WriterError::localizedDescription() const { return message.empty() ? step : message; }

}  // namespace pindrel::platform::media
