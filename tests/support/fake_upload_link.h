/*
 * Stands in for the upload side of a recording: calls from the recording are stored or counted,
 * nothing is sent, and the answers it reads back are set by the test. One mutex covers the pieces,
 * counters and state, so a test can look while the recording's threads are still calling.
 */
#pragma once
// An upload that records what a recording hands it. Any thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/upload_link.h"

namespace pindrel::testing {

class FakeUploadLink final : public recording::UploadLink {
 public:
  using Piece = std::pair<std::int64_t, std::vector<std::uint8_t>>;

  // The bytes are copied because a span only borrows them. Pieces stay in call order, and a
  // repeated number is kept twice.
  void add(std::int64_t number, std::span<const std::uint8_t> data) override {
    std::lock_guard guard(lock_);
    pieces_.emplace_back(number, std::vector<std::uint8_t>(data.begin(), data.end()));
    // This holds the highest number seen, not a count of pieces: after 5 and then 3 it is still 5.
    written_ = std::max(written_, number);
  }
  void kick() override { bump(kicks_); }
  void startHeartbeat() override { bump(heartbeats_); }
  void finishRecording() override { bump(finishes_); }
  void discard() override { bump(discards_); }
  void syncWithServer() override { bump(syncs_); }
  void setOnStoppedOnSite(std::function<void()> callback) override {
    // No method here calls it; the test does so through the public member to play a stop on the
    // site.
    onStoppedOnSite = std::move(callback);
  }
  recording::UploadState state() const override {
    std::lock_guard guard(lock_);
    return state_;
  }
  std::int64_t writtenCount() const override {
    std::lock_guard guard(lock_);
    return written_;
  }
  // Adding pieces does not change this; it stays 0 until setUnsent.
  std::int64_t unsentCount() const override {
    std::lock_guard guard(lock_);
    return unsent_;
  }

  void setState(recording::UploadState state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
  }
  void setUnsent(std::int64_t unsent) {
    std::lock_guard guard(lock_);
    unsent_ = unsent;
  }
  void setWritten(std::int64_t written) {
    std::lock_guard guard(lock_);
    written_ = written;
  }
  std::vector<Piece> pieces() const {
    std::lock_guard guard(lock_);
    return pieces_;
  }
  std::vector<std::int64_t> numbers() const {
    std::lock_guard guard(lock_);
    std::vector<std::int64_t> out;
    for (const auto& piece : pieces_) out.push_back(piece.first);
    return out;
  }
  int heartbeats() const { return read(heartbeats_); }
  int finishes() const { return read(finishes_); }
  int discards() const { return read(discards_); }
  int kicks() const { return read(kicks_); }
  int syncs() const { return read(syncs_); }

  std::function<void()> onStoppedOnSite;

 private:
  // Takes the lock itself, so it must not be called with lock_ held: std::mutex is not recursive.
  void bump(int& counter) {
    std::lock_guard guard(lock_);
    ++counter;
  }
  int read(const int& counter) const {
    std::lock_guard guard(lock_);
    return counter;
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex lock_;
  std::vector<Piece> pieces_;
  std::int64_t written_ = 0;
  std::int64_t unsent_ = 0;
  int heartbeats_ = 0, finishes_ = 0, discards_ = 0, kicks_ = 0, syncs_ = 0;
  recording::UploadState state_ = recording::UploadState::sending();
};

}  // namespace pindrel::testing
