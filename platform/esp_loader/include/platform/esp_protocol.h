#pragma once
// Wire facts of the ESP32-family ROM boot loader. Every multi-byte field is
// little-endian. A request is direction 0x00, opcode, u16 data size, u32
// checksum, data; a response is direction 0x01, the echoed opcode, u16 size,
// u32 value, then the command's own data followed by the status bytes.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace esp::proto {

using std::chrono::milliseconds;

enum Op : uint8_t {
  kFlashBegin = 0x02,
  kFlashData = 0x03,
  kFlashEnd = 0x04,  // never sent to the ROM: it leaves the loader
  kSync = 0x08,
  kWriteReg = 0x09,
  kReadReg = 0x0A,
  kSpiSetParams = 0x0B,
  kSpiAttach = 0x0D,
  kReadFlashSlow = 0x0E,
  kChangeBaudrate = 0x0F,
  kSpiFlashMd5 = 0x13,
  kGetSecurityInfo = 0x14,
};

constexpr uint8_t kRequest = 0x00;
constexpr uint8_t kResponse = 0x01;

// The ROM of the whole family answers with four status bytes:
// failed (0/1), error code, two reserved. The status sits right after the
// command's own response data; anything after it is ignored.
constexpr size_t kRomStatusLen = 4;
constexpr uint8_t kErrInvalidFormat = 0x05;  // also the ROM's "unknown command"

constexpr uint32_t kChecksumSeed = 0xEF;
constexpr uint32_t kRomWriteBlock = 0x400;    // FLASH_DATA payload the ROM accepts
constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kReadSlowChunk = 64;       // READ_FLASH_SLOW returns 64 bytes every time
constexpr uint32_t kChipMagicReg = 0x40001000;

constexpr milliseconds kSyncTimeout{100};
constexpr milliseconds kSyncPause{50};
constexpr milliseconds kDefaultTimeout{3000};
constexpr milliseconds kUnsupportedDrain{200};
// A drain (of a boot banner, of extra answers) ends at this bound even when
// the line never goes quiet.
constexpr milliseconds kDrainBound{400};
// Input held while waiting for the end of one frame: the loader's answers
// are far shorter, so a longer open frame is noise and is dropped.
constexpr size_t kMaxPendingInput = 64 * 1024;
constexpr milliseconds kAfterBaudChange{50};
constexpr int kWriteBlockAttempts = 3;
constexpr int kMaxStaleFrames = 100;  // frames skipped while waiting for a matching reply
// The ROM erases at FLASH_BEGIN: 30 s per MB (decimal), at least 3 s.
constexpr int64_t kEraseMsPerMb = 30000;

// Reset sequences and their timings: platform/serial_reset.h.

/// XOR of the data bytes, seeded with 0xEF.
uint32_t checksum(std::span<const uint8_t> data);
/// One SLIP frame: 0xC0, the escaped bytes, 0xC0.
std::vector<uint8_t> slip_encode(std::span<const uint8_t> payload);

/// Takes the first whole SLIP frame out of `buf` (bytes read from the port):
/// bytes before its opening 0xC0 (boot text) are dropped, empty frames
/// (back-to-back delimiters) are skipped. Returns false while no frame is
/// complete. `broken` is set when the frame held an escape other than
/// 0xDB 0xDC or 0xDB 0xDD.
bool take_frame(std::vector<uint8_t>& buf, std::vector<uint8_t>& frame, bool& broken);

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get_u32(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

}  // namespace esp::proto
