// An XSETTINGS block as a settings daemon writes it, in either byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vn_x11_test {

// Appends settings one after another to a byte buffer and fills in their count only when the block
// is taken out. Each adder writes a shared head, then its own value, and returns the builder so
// calls can be chained.
class XSettingsBlock {
 public:
  explicit XSettingsBlock(bool msb) : msb_(msb) {
    bytes_ = {static_cast<uint8_t>(msb ? 1 : 0), 0, 0, 0};
    u32(7);  // serial
    u32(0);  // count, set at the end
  }
  XSettingsBlock& integer(const std::string& name, uint32_t v) {
    head(0, name);
    u32(v);
    return *this;
  }
  XSettingsBlock& colour(const std::string& name) {
    head(2, name);
    // Every byte is the same, so the value reads alike in both byte orders.
    for (int i = 0; i < 8; i++) bytes_.push_back(0xEE);
    return *this;
  }
  XSettingsBlock& string(const std::string& name, const std::string& v) {
    head(1, name);
    u32(static_cast<uint32_t>(v.size()));
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    pad();
    return *this;
  }
  std::vector<uint8_t> done() {
    std::vector<uint8_t> b = bytes_;
    const uint32_t n = count_;
    // The count sits at offset 8, after the 4-byte order field and the serial. Only the copy is
    // patched, so more settings can follow and done() can be called again.
    for (int i = 0; i < 4; i++) b[8 + i] = static_cast<uint8_t>(msb_ ? n >> (24 - 8 * i) : n >> (8 * i));
    return b;
  }

 private:
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes_.push_back(static_cast<uint8_t>(msb_ ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
  // Pads the whole buffer to a multiple of 4; a 5-byte name gets 3 zeros.
  void pad() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  void head(uint8_t type, const std::string& name) {
    count_++;
    bytes_.push_back(type);
    bytes_.push_back(0);
    // The stored length leaves out the padding.
    const uint16_t n = static_cast<uint16_t>(name.size());
    bytes_.push_back(static_cast<uint8_t>(msb_ ? n >> 8 : n));
    bytes_.push_back(static_cast<uint8_t>(msb_ ? n : n >> 8));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    pad();
    u32(3);  // last change
  }
  bool msb_;
  uint32_t count_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace vn_x11_test
