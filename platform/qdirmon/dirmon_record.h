// DIRMONREC: the 1008-byte record that the launcher and qdirmon exchange over two pipes, the same
// in both directions: u32 command, u32 value, 1000 bytes of NUL-terminated text; native little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace dirmon {

inline constexpr size_t kRecordSize = 1008;
inline constexpr size_t kCommandOffset = 0;
inline constexpr size_t kValueOffset = 4;
inline constexpr size_t kTextOffset = 8;
inline constexpr size_t kTextSize = 1000;
static_assert(kTextOffset + kTextSize == kRecordSize);

// Commands from the launcher.
inline constexpr uint32_t kCmdLastDir = 1;   // value: text length; text: the last directory
inline constexpr uint32_t kCmdStop = 2;      // also the monitor's "shutting down" reply
inline constexpr uint32_t kCmdQuery = 4;     // report the next changed directory
inline constexpr uint32_t kCmdSetup = 5;     // first record: value = scan delay in ms; then directories

struct Record {
  uint32_t command = 0;
  uint32_t value = 0;
  std::string text;  // without the terminator
};

// Bytes of a record; false when the text does not fit with its terminator.
inline bool Encode(const Record& r, uint8_t (&out)[kRecordSize]) {
  if (r.text.size() >= kTextSize) return false;
  std::memset(out, 0, kRecordSize);
  for (int i = 0; i < 4; ++i) {
    out[kCommandOffset + i] = static_cast<uint8_t>(r.command >> (8 * i));
    out[kValueOffset + i] = static_cast<uint8_t>(r.value >> (8 * i));
  }
  std::memcpy(out + kTextOffset, r.text.data(), r.text.size());
  return true;
}

// False when the text holds no terminator inside its 1000 bytes.
inline bool Decode(const uint8_t (&in)[kRecordSize], Record& r) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(in[at]) | (static_cast<uint32_t>(in[at + 1]) << 8) |
           (static_cast<uint32_t>(in[at + 2]) << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
  };
  r.command = u32(kCommandOffset);
  r.value = u32(kValueOffset);
  const void* nul = std::memchr(in + kTextOffset, 0, kTextSize);
  if (!nul) return false;
  r.text.assign(reinterpret_cast<const char*>(in + kTextOffset),
                static_cast<const uint8_t*>(nul) - (in + kTextOffset));
  return true;
}

}  // namespace dirmon
