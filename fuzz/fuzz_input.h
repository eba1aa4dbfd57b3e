// Turns a fuzz input into values, front to back. Once the bytes run out every
// read gives its smallest value, so a short input is still a whole test case
// and the fuzzer can grow it a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mosset::fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

  uint32_t Uint32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return value;
  }
  int32_t Int32() { return static_cast<int32_t>(Uint32()); }
  bool Bool() { return (Byte() & 1) != 0; }

  // A value in [low, high], both ends included. A selector byte makes the
  // two ends as easy to reach as one byte; the values between take four.
  int32_t InRange(int32_t low, int32_t high) {
    if (low >= high) return low;
    switch (Byte() % 4) {
      case 0:
        return low;
      case 1:
        return high;
      default: {
        const uint64_t span = static_cast<uint64_t>(int64_t{high} - low) + 1;
        return static_cast<int32_t>(low + static_cast<int64_t>(Uint32() % span));
      }
    }
  }

  // Everything not read yet, as text.
  std::string_view Rest() {
    const std::string_view rest(reinterpret_cast<const char*>(data_) + position_,
                                size_ - position_);
    position_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace mosset::fuzz
