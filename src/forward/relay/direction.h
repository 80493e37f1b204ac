#pragma once

#include <array>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "forward/relay/copy_buffer.h"

namespace zgw {

/// What every engine keeps for one direction of a relay: a small inline buffer that an idle
/// relay reads into, a copy buffer lent only while a burst lasts, and the span read and not yet
/// written. A read that fills its buffer means more is likely queued: a burst.
class Direction {
 public:
  static constexpr std::size_t kInline = 256;

  /// Where the next read goes: the lent copy buffer during a burst, else the inline buffer.
  asio::mutable_buffer space() {
    return lent_ ? asio::buffer(lent_.get(), kCopyBufferSize) : asio::buffer(first_);
  }
  /// `n` bytes were read into `into` (from `space`): they are unsent now.
  void read(asio::mutable_buffer into, std::size_t n) {
    unsent_ = static_cast<const char*>(into.data());
    unsentSize_ = n;
    burst_ = n == into.size();
  }
  /// Takes `bytes` as read and not yet written (a relay carried over from another process);
  /// false when they need a copy buffer and none is to be had.
  bool hold(std::string_view bytes) {
    if (bytes.size() > kInline) lend();
    const asio::mutable_buffer into = space();
    if (bytes.size() > into.size()) return false;
    std::memcpy(into.data(), bytes.data(), bytes.size());
    read(into, bytes.size());
    return true;
  }
  /// What was read and not yet written.
  asio::const_buffer unsent() const { return asio::buffer(unsent_, unsentSize_); }
  /// `n` of the unsent bytes were written.
  void wrote(std::size_t n) {
    unsent_ += n;
    unsentSize_ -= n;
  }

  bool burst() const { return burst_; }
  void setBurst(bool burst) { burst_ = burst; }

  bool lent() const { return static_cast<bool>(lent_); }
  /// Lends a copy buffer for the burst; short of memory there is none, and the burst goes on
  /// through the inline buffer.
  void lend() {
    if (!lent_) lent_ = lendBuffer();
  }
  void giveBackLent() {
    if (lent_) giveBack(std::move(lent_));
  }
  /// Once the unsent bytes have gone: a burst keeps (or lends) its copy buffer, and a short
  /// read, which ended the burst, gives it back.
  void settle() {
    if (burst_) {
      lend();
    } else {
      giveBackLent();
    }
  }

 private:
  std::array<char, kInline> first_;
  CopyBuffer lent_;
  const char* unsent_ = nullptr;
  std::size_t unsentSize_ = 0;
  bool burst_ = false;
};

}  // namespace zgw
