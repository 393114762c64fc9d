#include "platform/esp_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/cancel.h"
#include "platform/esp_protocol.h"
#include "platform/fd_io.h"
#include "platform/serial_reset.h"

namespace esp {

using namespace proto;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Per-chip facts. The MAC is the low 16 bits of the word at mac_lo + 4
// followed by the 32 bits at mac_lo, most significant byte first.
struct Target {
  Chip chip;
  const char* name;
  std::array<uint32_t, 4> magic;  // READ_REG 0x40001000; 0 = unused slot
  int chip_id;                    // GET_SECURITY_INFO chip id; -1 = none
  uint32_t mac_lo;
  bool begin_has_encrypted_word;  // ROMs after the ESP32 take a 5th FLASH_BEGIN word
  // Watchdogs that the ROM does not feed while it waits on USB-Serial/JTAG.
  uint32_t wdt_wprotect, wdt_config0, swd_conf, swd_wprotect, swd_autofeed_bit, swd_key;
};

constexpr uint32_t kWdtKey = 0x50D83AA1;

constexpr Target kTargets[] = {
    {Chip::Esp32, "ESP32", {0x00F01D83, 0, 0, 0}, -1, 0x3FF5A004, false, 0, 0, 0, 0, 0, 0},
    {Chip::Esp32S2, "ESP32-S2", {0x000007C6, 0, 0, 0}, 2, 0x3F41A044, true, 0, 0, 0, 0, 0, 0},
    {Chip::Esp32S3, "ESP32-S3", {0x00000009, 0, 0, 0}, 9, 0x60007044, true, 0x600080B0, 0x60008098, 0x600080B4,
     0x600080B8, 31, 0x8F1D312A},
    {Chip::Esp32C3, "ESP32-C3", {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F}, 5, 0x60008844, true, 0x600080A8,
     0x60008090, 0x600080AC, 0x600080B0, 31, 0x8F1D312A},
    {Chip::Esp32C6, "ESP32-C6", {0x2CE0806F, 0, 0, 0}, 13, 0x600B0844, true, 0x600B1C18, 0x600B1C00, 0x600B1C1C,
     0x600B1C20, 18, kWdtKey},
};

const Target& target(Chip chip) {
  for (const auto& t : kTargets)
    if (t.chip == chip) return t;
  return kTargets[0];
}

// ESP32 (original) ROM: the UART clock follows the internal 8 MHz oscillator,
// so the requested rate is corrected for its measured drift.
constexpr uint32_t kEsp32UartClkDivReg = 0x3FF5F06C;
constexpr uint32_t kEsp32EfuseWord4 = 0x3FF5A010;
// ESP32-S3: cleared before a hard reset so the chip does not stay in download mode.
constexpr uint32_t kS3RtcOption1 = 0x6000812C;

Error err(Error::Code code, std::string msg) { return Error{code, std::move(msg)}; }

void sleep_for(milliseconds d) { std::this_thread::sleep_for(d); }

milliseconds per_mb(int64_t ms_per_mb, uint64_t bytes) {
  int64_t ms = static_cast<int64_t>(static_cast<double>(ms_per_mb) * static_cast<double>(bytes) / 1e6);
  return milliseconds(std::max<int64_t>(ms, kDefaultTimeout.count()));
}

const char* rom_error_text(uint8_t code) {
  switch (code) {
    case 0x01: return "invalid input parameter";
    case 0x02: return "malloc failed";
    case 0x03: return "failed to send message";
    case 0x04: return "failed to receive message";
    case 0x05: return "invalid message format";
    case 0x06: return "operation failed";
    case 0x07: return "checksum error";
    case 0x08: return "flash write error";
    case 0x09: return "flash read error";
    case 0x0A: return "flash read length error";
    default: return "undefined error";
  }
}

}  // namespace

const char* chip_name(Chip chip) { return target(chip).name; }

Result<std::vector<uint8_t>> Loader::read_frame(Clock::time_point deadline) {
  deadline = std::min(deadline, limit_);
  std::vector<uint8_t> frame;
  for (;;) {
    bool broken = false;
    while (take_frame(rx_, frame, broken)) {
      if (!broken) return frame;
    }
    // What is left is one open frame. No answer is this long: it is noise,
    // and the next delimiter opens a frame afresh.
    if (rx_.size() > kMaxPendingInput) rx_.clear();
    if (cancel::requested()) return std::unexpected(err(Error::Code::Cancelled, "cancelled"));
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(err(Error::Code::Timeout, "timed out waiting for the boot loader"));
    uint8_t buf[4096];
    auto wait = std::min(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1), cancel::kPoll);
    auto n = port_->read(buf, sizeof buf, wait);
    if (!n) return std::unexpected(err(Error::Code::Io, fmt::format("serial read failed: {}", n.error())));
    rx_.insert(rx_.end(), buf, buf + *n);
  }
}

void Loader::drain(milliseconds quiet) {
  const auto end = std::min(Clock::now() + kDrainBound, limit_);
  uint8_t buf[1024];
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    auto n = port_->read(buf, sizeof buf, std::min(quiet, std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1)));
    if (!n || *n == 0) break;
  }
  rx_.clear();
}

Result<Loader::Response> Loader::command(uint8_t op, std::span<const uint8_t> data, uint32_t checksum_value,
                                         milliseconds timeout, size_t resp_len) {
  if (data.size() > 0xFFFF) return std::unexpected(err(Error::Code::Protocol, "command too long"));
  std::vector<uint8_t> pkt;
  pkt.reserve(8 + data.size());
  pkt.push_back(kRequest);
  pkt.push_back(op);
  pkt.push_back(static_cast<uint8_t>(data.size()));
  pkt.push_back(static_cast<uint8_t>(data.size() >> 8));
  put_u32(pkt, checksum_value);
  pkt.insert(pkt.end(), data.begin(), data.end());
  auto wire = slip_encode(pkt);
  if (auto w = port_->write(wire.data(), wire.size()); !w)
    return std::unexpected(err(Error::Code::Io, fmt::format("serial write failed: {}", w.error())));

  auto deadline = Clock::now() + timeout;
  for (int i = 0; i < kMaxStaleFrames; ++i) {
    auto frame = read_frame(deadline);
    if (!frame) {
      if (frame.error().code == Error::Code::Timeout)
        return std::unexpected(err(Error::Code::Timeout, fmt::format("no answer to command 0x{:02x}", op)));
      return std::unexpected(frame.error());
    }
    const auto& f = *frame;
    if (f.size() < 8 || f[0] != kResponse) continue;
    size_t size = static_cast<size_t>(f[2]) | static_cast<size_t>(f[3]) << 8;
    std::span<const uint8_t> body(f.data() + 8, f.size() - 8);
    if (body.size() < size) continue;  // truncated
    body = body.first(size);
    if (f[1] != op) {
      // The ROM answers an opcode it does not know with "invalid message format".
      if (body.size() >= 2 && body[0] != 0 && body[1] == kErrInvalidFormat) {
        drain(kUnsupportedDrain);
        return std::unexpected(err(Error::Code::NotSupported, fmt::format("command 0x{:02x} not supported", op)));
      }
      continue;  // a stale answer (extra SYNC replies)
    }
    size_t status_at = resp_len;
    if (resp_len == kRestOfAnswer) {
      if (body.size() < kRomStatusLen)
        return std::unexpected(err(Error::Code::Protocol, fmt::format("short answer to command 0x{:02x}", op)));
      status_at = body.size() - kRomStatusLen;
    }
    if (body.size() < status_at + 2)
      return std::unexpected(err(Error::Code::Protocol, fmt::format("short answer to command 0x{:02x}", op)));
    if (body[status_at] != 0) {
      uint8_t code = body[status_at + 1];
      if (code == kErrInvalidFormat && op == kGetSecurityInfo) drain(kUnsupportedDrain);
      return std::unexpected(err(code == kErrInvalidFormat ? Error::Code::NotSupported : Error::Code::Failed,
                                 fmt::format("command 0x{:02x} failed: {} (0x{:02x})", op, rom_error_text(code), code)));
    }
    Response r;
    r.value = get_u32(f, 4);
    r.data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(status_at));
    return r;
  }
  return std::unexpected(err(Error::Code::Protocol, fmt::format("no matching answer to command 0x{:02x}", op)));
}

Result<void> Loader::sync_once() {
  std::vector<uint8_t> data = {0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  auto r = command(kSync, data, 0, kSyncTimeout);
  if (!r) return std::unexpected(r.error());
  // The ROM answers one SYNC eight times; the rest are read and dropped.
  drain(kSyncTimeout);
  return {};
}

milliseconds attempt_budget(const ConnectOptions& opts) {
  // The longest reset sequence holds the chip in reset, then its boot pin
  // low for the long delay.
  milliseconds reset = std::max(serial::reset::kResetHold + serial::reset::kBootPinDelayLong,
                                3 * serial::reset::kResetHold);
  return reset + kDrainBound + std::max(opts.syncs_per_attempt, 0) * (kSyncTimeout + kSyncPause) + kDrainBound;
}

Result<Loader> Loader::connect(serial::Port& port, const ConnectOptions& opts) {
  Loader l(port);
  bool have_lines = true;
  std::optional<Error> last;
  bool synced = false;
  const milliseconds budget = attempt_budget(opts);
  for (int attempt = 0; attempt < opts.attempts && !synced; ++attempt) {
    // Every read and pause of the attempt ends by its budget, whatever the
    // device sends meanwhile.
    l.limit_ = Clock::now() + budget;
    port.flush_input();
    l.rx_.clear();
    if (have_lines) {
      milliseconds delay = (attempt % 2 == 0) ? serial::reset::kBootPinDelayShort : serial::reset::kBootPinDelayLong;
      bool ok = opts.usb_serial_jtag ? serial::reset::bootloader_usb_serial_jtag(port)
                : (attempt % 4 < 2)  ? serial::reset::bootloader_bridge_tight(port, delay)
                                     : serial::reset::bootloader_bridge_classic(port, delay);
      // No modem lines: the chip was not reset and is taken to be in its boot loader.
      if (!ok) have_lines = false;
    }
    l.drain(kSyncPause);  // boot banner
    for (int s = 0; s < opts.syncs_per_attempt && Clock::now() < l.limit_; ++s) {
      auto r = l.sync_once();
      if (r) {
        synced = true;
        break;
      }
      last = r.error();
      if (r.error().code == Error::Code::Io || r.error().code == Error::Code::Cancelled) return std::unexpected(r.error());
      auto left = std::chrono::duration_cast<milliseconds>(l.limit_ - Clock::now());
      if (left.count() > 0) sleep_for(std::min(kSyncPause, left));
    }
  }
  l.limit_ = Clock::time_point::max();
  if (!synced)
    return std::unexpected(err(Error::Code::Timeout, "no answer to SYNC from the boot loader (wrong boot mode?)"));

  // From here on the chip waits in its boot loader: a connect that fails
  // restarts it, so that it is not left there (where no radio reaches it).
  auto fail = [&l](Error e) -> Result<Loader> {
    (void)l.hard_reset();
    return std::unexpected(std::move(e));
  };
  auto chip = l.detect_chip();
  if (!chip) return fail(chip.error());
  l.chip_ = *chip;
  if (opts.usb_serial_jtag && target(l.chip_).wdt_wprotect != 0) {
    if (auto r = l.disable_watchdogs(); !r) return fail(r.error());
  }
  if (opts.baud != 0 && opts.baud != l.baud_) {
    if (auto r = l.change_baud(opts.baud); !r) return fail(r.error());
  }
  // SPI_ATTACH with the default pin configuration, then the flash geometry.
  std::vector<uint8_t> attach(8, 0);
  if (auto r = l.command(kSpiAttach, attach, 0, kDefaultTimeout); !r) return fail(r.error());
  std::vector<uint8_t> params;
  for (uint32_t v : {0u, opts.flash_size, 0x10000u, kSectorSize, 0x100u, 0xFFFFu}) put_u32(params, v);
  if (auto r = l.command(kSpiSetParams, params, 0, kDefaultTimeout); !r) return fail(r.error());
  return l;
}

Result<Chip> Loader::detect_chip() {
  // Chips after the ESP32-S2 report their id through GET_SECURITY_INFO (20
  // bytes; the S2 gives 12 without an id); the ESP32 ROM does not know the
  // command, and is told by the magic word instead.
  auto info = command(kGetSecurityInfo, {}, 0, kDefaultTimeout, kRestOfAnswer);
  if (info && info->data.size() >= 20) {
    uint32_t id = get_u32(info->data, 12);
    for (const auto& t : kTargets)
      if (t.chip_id >= 0 && static_cast<uint32_t>(t.chip_id) == id) return t.chip;
    return std::unexpected(err(Error::Code::NotSupported, fmt::format("unknown chip id {}", id)));
  }
  if (info && info->data.size() == 12) return Chip::Esp32S2;
  if (!info && info.error().code == Error::Code::Io) return std::unexpected(info.error());
  auto magic = read_reg(kChipMagicReg);
  if (!magic) return std::unexpected(magic.error());
  for (const auto& t : kTargets)
    for (uint32_t m : t.magic)
      if (m != 0 && m == *magic) return t.chip;
  return std::unexpected(err(Error::Code::NotSupported, fmt::format("unknown chip (magic 0x{:08x})", *magic)));
}

Result<void> Loader::disable_watchdogs() {
  const Target& t = target(chip_);
  for (auto [addr, value] : {std::pair{t.wdt_wprotect, kWdtKey}, {t.wdt_config0, 0u}, {t.wdt_wprotect, 0u},
                             {t.swd_wprotect, t.swd_key}}) {
    if (auto r = write_reg(addr, value); !r) return r;
  }
  auto conf = read_reg(t.swd_conf);
  if (!conf) return std::unexpected(conf.error());
  if (auto r = write_reg(t.swd_conf, *conf | (1u << t.swd_autofeed_bit)); !r) return r;
  return write_reg(t.swd_wprotect, 0);
}

Result<void> Loader::change_baud(uint32_t baud) {
  uint32_t sent = baud;
  if (chip_ == Chip::Esp32) {
    auto clkdiv = read_reg(kEsp32UartClkDivReg);
    if (!clkdiv) return std::unexpected(clkdiv.error());
    auto word4 = read_reg(kEsp32EfuseWord4);
    if (!word4) return std::unexpected(word4.error());
    double cali = static_cast<double>((*clkdiv >> 7) & 0x1FFFFFF);
    double clk8m = static_cast<double>(*word4 & 0xFF);
    double rom_hz = cali * 15625.0 * clk8m / 40.0;
    double xtal = rom_hz > 33e6 ? 40e6 : 26e6;
    if (rom_hz > 0) sent = static_cast<uint32_t>(static_cast<double>(baud) * rom_hz / xtal);
  }
  std::vector<uint8_t> d;
  put_u32(d, sent);
  put_u32(d, 0);  // the ROM takes no "current rate"
  auto r = command(kChangeBaudrate, d, 0, kDefaultTimeout);
  if (!r) return std::unexpected(r.error());
  if (auto s = port_->set_baud(baud); !s)
    return std::unexpected(err(Error::Code::Io, fmt::format("cannot set {} baud: {}", baud, s.error())));
  baud_ = baud;
  sleep_for(kAfterBaudChange);
  port_->flush_input();  // the ROM may send stray delimiters around the switch
  rx_.clear();
  return {};
}

Result<std::string> Loader::read_mac() {
  const Target& t = target(chip_);
  auto lo = read_reg(t.mac_lo);
  if (!lo) return std::unexpected(lo.error());
  auto hi = read_reg(t.mac_lo + 4);
  if (!hi) return std::unexpected(hi.error());
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (*hi >> 8) & 0xFF, *hi & 0xFF, (*lo >> 24) & 0xFF,
                     (*lo >> 16) & 0xFF, (*lo >> 8) & 0xFF, *lo & 0xFF);
}

Result<void> Loader::flash_begin(uint32_t size, uint32_t blocks, uint32_t block_size, uint32_t offset,
                                 milliseconds timeout) {
  std::vector<uint8_t> d;
  for (uint32_t v : {size, blocks, block_size, offset}) put_u32(d, v);
  if (target(chip_).begin_has_encrypted_word) put_u32(d, 0);
  auto r = command(kFlashBegin, d, 0, timeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Loader::erase_region(uint32_t address, uint32_t length) {
  if (address % kSectorSize != 0 || length % kSectorSize != 0)
    return std::unexpected(err(Error::Code::Failed, "erase region not aligned to 4 KiB sectors"));
  // The ROM erases the sectors a write will cover when the write begins; a
  // begin that no data follows leaves the region erased.
  uint32_t blocks = (length + kRomWriteBlock - 1) / kRomWriteBlock;
  return flash_begin(length, blocks, kRomWriteBlock, address, per_mb(kEraseMsPerMb, length));
}

Result<void> Loader::write_flash(uint32_t address, std::span<const uint8_t> image, ProgressSink* progress) {
  if (image.size() > 0xFFFFFFFFull - address)
    return std::unexpected(err(Error::Code::Failed, "image does not fit the flash address space"));
  const auto size = static_cast<uint32_t>(image.size());
  const uint32_t blocks = (size + kRomWriteBlock - 1) / kRomWriteBlock;
  if (progress) progress->init(address, image.size());
  if (auto r = flash_begin(size, blocks, kRomWriteBlock, address, per_mb(kEraseMsPerMb, size)); !r) return r;
  std::vector<uint8_t> d;
  d.reserve(16 + kRomWriteBlock);
  for (uint32_t seq = 0; seq < blocks; ++seq) {
    size_t from = static_cast<size_t>(seq) * kRomWriteBlock;
    size_t n = std::min<size_t>(kRomWriteBlock, image.size() - from);
    d.clear();
    for (uint32_t v : {kRomWriteBlock, seq, 0u, 0u}) put_u32(d, v);
    d.insert(d.end(), image.begin() + static_cast<std::ptrdiff_t>(from),
             image.begin() + static_cast<std::ptrdiff_t>(from + n));
    d.resize(16 + kRomWriteBlock, 0xFF);  // every block goes at full size, padded with erased bytes
    uint32_t sum = checksum(std::span(d).subspan(16));
    Result<Response> r;
    for (int attempt = 0; attempt < kWriteBlockAttempts; ++attempt) {
      r = command(kFlashData, d, sum, kDefaultTimeout);
      if (r || r.error().code == Error::Code::Io) break;
    }
    if (!r) return std::unexpected(err(r.error().code, fmt::format("block {} of {}: {}", seq + 1, blocks, r.error().message)));
    // The ROM answers once the block is programmed and checked.
    if (progress) progress->update(from + n);
  }
  // No FLASH_END: the ROM would leave the loader; the caller resets the chip.
  if (progress) progress->finish();
  return {};
}

Result<void> Loader::read_flash(uint32_t address, uint32_t length, const std::filesystem::path& file) {
  std::vector<uint8_t> out;
  out.reserve(length);
  std::vector<uint8_t> d;
  for (uint32_t done = 0; done < length;) {
    uint32_t n = std::min(kReadSlowChunk, length - done);
    d.clear();
    put_u32(d, address + done);
    put_u32(d, n);
    auto r = command(kReadFlashSlow, d, 0, kDefaultTimeout, kReadSlowChunk);
    if (!r) return std::unexpected(r.error());
    out.insert(out.end(), r->data.begin(), r->data.begin() + n);
    done += n;
  }
  // The file usually sits in the shared temporary folder: a symbolic link
  // or a FIFO planted under its name is refused, never written through or
  // waited on.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(err(Error::Code::Io, fmt::format("cannot create {}", file.string())));
  }
  int failed = fd_io::write_all(fd, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  if (::close(fd) != 0 || failed != 0)
    return std::unexpected(err(Error::Code::Io, fmt::format("cannot write {}", file.string())));
  return {};
}

Result<void> Loader::hard_reset() {
  if (chip_ == Chip::Esp32S3) (void)write_reg(kS3RtcOption1, 0, 0x1);
  if (auto r = serial::reset::hard_reset(*port_); !r)
    return std::unexpected(err(Error::Code::Io, fmt::format("cannot pulse RTS: {}", r.error())));
  return {};
}

Result<uint32_t> Loader::read_reg(uint32_t address) {
  std::vector<uint8_t> d;
  put_u32(d, address);
  auto r = command(kReadReg, d, 0, kDefaultTimeout);
  if (!r) return std::unexpected(r.error());
  return r->value;
}

Result<void> Loader::write_reg(uint32_t address, uint32_t value, uint32_t mask, uint32_t delay_us) {
  std::vector<uint8_t> d;
  for (uint32_t v : {address, value, mask, delay_us}) put_u32(d, v);
  auto r = command(kWriteReg, d, 0, kDefaultTimeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace esp
