// Reading the identifier's own little-endian data files front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvanta::language {

// Every read past the end leaves the reader failed and returns empty bytes or zero.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  std::string_view Bytes(size_t n) {
    if (failed_ || bytes_.size() - pos_ < n) {
      failed_ = true;
      return {};
    }
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t U8() { return static_cast<uint8_t>(Unsigned(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Unsigned(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  uint64_t Unsigned(size_t n) {
    const std::string_view b = Bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
    }
    return v;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Spreads the bits of a key over a hash table's slots.
inline uint64_t MixBits(uint64_t key) {
  key ^= key >> 30;
  key *= 0xBF58476D1CE4E5B9ULL;
  key ^= key >> 27;
  key *= 0x94D049BB133111EBULL;
  key ^= key >> 31;
  return key;
}

}  // namespace quorvanta::language
