#!/usr/bin/env python3
"""An ESP32-family chip in its ROM serial boot loader, on a pseudo-terminal.

Prints "PTY <path>" as its first line, then serves SLIP frames on the pty
master. The flash is modelled as erased bytes (0xFF) that writes AND into.
A pseudo-terminal has no modem lines. Without --lines the chip cannot see a
reset: it starts waiting in its boot loader, and a close of the port by the
host after it has talked to the loader counts as the hard reset that follows
flashing; on the next open the unit "boots" and prints its boot chatter.

With --lines FIFO the host's port passes each change of its DTR and RTS lines
on as a line "<dtr> <rts>\n" (1 = on, asserted) through FIFO, and the chip
sees exactly what its reset circuit makes of them: it starts running its
application, enters the boot loader only through a reset with the boot pin
low, boots the application after any other reset, and a close of the port
changes nothing. Each reset is logged as "reset download" or "reset app".

Knobs:
  --chip esp32|s3|c3|c6      chip persona (default s3)
  --mac aa:bb:cc:dd:ee:ff     base MAC in eFuse
  --no-bootloader             never answers; prints application log lines
  --chatter MS                never answers, and prints an application log
                              line every MS milliseconds while the host has
                              the port open (a board that loops on a serial
                              print, or a unit whose reset lines are not wired
                              while its application logs)
  --bad-mac                   READ_REG of the MAC eFuse words fails
  --fail-erase                FLASH_BEGIN of the OTA data region fails
  --fail-write                every FLASH_DATA fails with a flash write error
  --phantom-first             the first image write is acknowledged but never
                              reaches the flash (the read-back then differs)
  --silent-after-reset        prints nothing after the reset
  --unknown-chip              GET_SECURITY_INFO reports a chip id no loader knows
  --fail-baud                 CHANGE_BAUDRATE fails
  --noise-before OP:BYTES     before its first answer to the command with
                              opcode OP (hex), sends a frame delimiter and
                              BYTES bytes of noise that no delimiter ends (line
                              noise read as one long open frame)
  --lines FIFO                the modem lines, see above
  --circuit bridge|jtag       how the lines reach the chip: a USB-UART bridge's
                              two transistors (RTS drives enable, DTR the boot
                              pin; DTR off RTS on holds the chip in reset, the
                              boot pin is low while DTR on RTS off, and is
                              sampled as the chip leaves reset), or the
                              USB-Serial/JTAG unit (DTR off RTS on holds the
                              chip in reset; DTR on RTS off since the last reset
                              requests the boot loader for the next one)
  --pace                      paces both directions at the line rate the
                              host switched to (10 bits per byte)
  --dump FILE                 writes the flash to FILE at each close
  --log FILE                  appends one line per command received: opcode,
                              data size, first data word (hex)
"""
import argparse
import fcntl
import hashlib
import os
import select
import struct
import sys
import time
import tty

FLASH_SIZE = 4 * 1024 * 1024
SECTOR = 0x1000

CHIPS = {
    # magic, chip id (None: no GET_SECURITY_INFO), MAC eFuse low word, 5-word FLASH_BEGIN
    "esp32": (0x00F01D83, None, 0x3FF5A004, False),
    "s3": (0x00000009, 9, 0x60007044, True),
    "c3": (0x1B31506F, 5, 0x60008844, True),
    "c6": (0x2CE0806F, 13, 0x600B0844, True),
}

BANNER = {
    "esp32": b"ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n",
    "s3": b"ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\nrst:0x1 (POWERON),boot:0x0 (DOWNLOAD(USB/UART0))\r\nwaiting for download\r\n",
    "c3": b"ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb 7 2021\r\nrst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n",
    "c6": b"ESP-ROM:esp32c6-20220919\r\nBuild:Sep 19 2022\r\nrst:0x1 (POWERON),boot:0x6c (SPI_FAST_FLASH_BOOT)\r\nwaiting for download\r\n",
}
APP_CHATTER = b"ESP-ROM:esp32s3-20210327\r\nrst:0x15 (USB_UART_CHIP_RESET),boot:0x8 (SPI_FAST_FLASH_BOOT)\r\nI (31) boot: ESP-IDF bootloader\r\nI (312) app: volken unit up\r\n"


def slip(payload):
    return b"\xc0" + payload.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


class Chip:
    def __init__(self, args):
        self.a = args
        self.magic, self.chip_id, self.mac_lo, self.begin5 = CHIPS[args.chip]
        mac = bytes(int(x, 16) for x in args.mac.split(":"))
        self.mac_lo_word = struct.unpack(">I", mac[2:])[0]
        self.mac_hi_word = struct.unpack(">H", mac[:2])[0] | 0x00AB0000
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.write = None  # (offset, blocks, block size, next seq, phantom)
        self.image_writes = 0
        self.baud = 115200
        self.pending_baud = None
        self.talked = False
        self.log = open(args.log, "a") if args.log else None

    def restart(self):
        """The chip leaves reset: the loader's state starts afresh."""
        self.write = None
        self.baud = 115200
        self.pending_baud = None

    def reply(self, op, value=0, data=b"", ok=True, err=0):
        status = bytes([0 if ok else 1, err, 0, 0])
        body = data + status
        return struct.pack("<BBHI", 1, op, len(body), value) + body

    def handle(self, frame):
        if len(frame) < 8 or frame[0] != 0:
            return []
        op, size, csum = struct.unpack("<xBHI", frame[:8])
        data = frame[8:]
        if len(data) != size:
            return [self.reply(op, ok=False, err=0x05)]
        self.talked = True
        if self.log:
            first = struct.unpack("<I", data[:4])[0] if size >= 4 else 0
            self.log.write("%02x %d %x\n" % (op, size, first))
            self.log.flush()
        if op == 0x08:  # SYNC: eight answers
            if data != b"\x07\x07\x12\x20" + b"\x55" * 32:
                return []
            return [self.reply(op, value=0x20120707)] * 8
        if op == 0x0A:  # READ_REG
            (addr,) = struct.unpack("<I", data[:4])
            if addr in (self.mac_lo, self.mac_lo + 4) and self.a.bad_mac:
                return [self.reply(op, ok=False, err=0x06)]
            value = {
                0x40001000: self.magic,
                self.mac_lo: self.mac_lo_word,
                self.mac_lo + 4: self.mac_hi_word,
                0x3FF5F06C: 800 << 7,  # ESP32 UART clock: 40 MHz, no drift
                0x3FF5A010: 128,
            }.get(addr, 0)
            return [self.reply(op, value=value)]
        if op == 0x09:  # WRITE_REG
            return [self.reply(op)] if size % 16 == 0 and size else [self.reply(op, ok=False, err=0x05)]
        if op == 0x14:  # GET_SECURITY_INFO
            if self.chip_id is None:
                return [self.reply(0x14, ok=False, err=0x05)] * 4
            info = struct.pack("<IB7sII", 0, 0, b"\0" * 7, 99 if self.a.unknown_chip else self.chip_id, 0)
            return [self.reply(op, data=info)]
        if op == 0x0D:  # SPI_ATTACH: the ROM takes 8 bytes
            return [self.reply(op, ok=(size == 8), err=0x01)]
        if op == 0x0B:
            return [self.reply(op, ok=(size == 24), err=0x01)]
        if op == 0x0F:  # CHANGE_BAUDRATE: answered at the old rate
            new, old = struct.unpack("<II", data)
            if old != 0 or self.a.fail_baud:
                return [self.reply(op, ok=False, err=0x01)]
            self.pending_baud = new
            return [self.reply(op)]
        if op == 0x02:  # FLASH_BEGIN: erases the covered sectors up front
            want = 20 if self.begin5 else 16
            if size != want:
                return [self.reply(op, ok=False, err=0x01)]
            erase, blocks, bsize, offset = struct.unpack("<IIII", data[:16])
            if self.a.fail_erase and offset == 0xE000:
                return [self.reply(op, ok=False, err=0x06)]
            if offset + erase > FLASH_SIZE or bsize != 0x400:
                return [self.reply(op, ok=False, err=0x01)]
            start = offset - offset % SECTOR
            end = (offset + erase + SECTOR - 1) // SECTOR * SECTOR
            self.flash[start:end] = b"\xff" * (end - start)
            self.write = [offset, blocks, bsize, 0, None]
            return [self.reply(op)]
        if op == 0x03:  # FLASH_DATA
            if self.write is None or size < 16:
                return [self.reply(op, ok=False, err=0x06)]
            dlen, seq = struct.unpack("<II", data[:8])
            block = data[16:]
            offset, blocks, bsize, want_seq, phantom = self.write
            if dlen != len(block) or dlen != bsize or seq != want_seq or seq >= blocks:
                return [self.reply(op, ok=False, err=0x01)]
            c = 0xEF
            for b in block:
                c ^= b
            if c != csum:
                return [self.reply(op, ok=False, err=0x07)]
            if self.a.fail_write:
                return [self.reply(op, ok=False, err=0x08)]
            if phantom is None:  # the first block decides for the whole write
                self.image_writes += 1
                phantom = self.write[4] = self.a.phantom_first and self.image_writes == 1
            at = offset + seq * bsize
            if not phantom:
                self.flash[at:at + bsize] = bytes(x & y for x, y in zip(self.flash[at:at + bsize], block))
            self.write[3] += 1
            return [self.reply(op)]
        if op == 0x0E:  # READ_FLASH_SLOW: always 64 bytes
            addr, length = struct.unpack("<II", data)
            if length > 64 or addr + length > FLASH_SIZE:
                return [self.reply(op, ok=False, err=0x0A)]
            chunk = bytes(self.flash[addr:addr + 64]).ljust(64, b"\xff")
            return [self.reply(op, data=chunk)]
        if op == 0x13:  # SPI_FLASH_MD5: lower-case hex text
            addr, length = struct.unpack("<II", data[:8])
            digest = hashlib.md5(self.flash[addr:addr + length]).hexdigest().encode()
            return [self.reply(op, data=digest)]
        return [self.reply(op, ok=False, err=0x05)] * 8


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chip", default="s3", choices=sorted(CHIPS))
    ap.add_argument("--mac", default="48:27:e2:61:b0:d4")
    for flag in ("no-bootloader", "bad-mac", "fail-erase", "fail-write", "phantom-first", "silent-after-reset", "pace",
                 "unknown-chip", "fail-baud"):
        ap.add_argument("--" + flag, action="store_true")
    ap.add_argument("--chatter", type=float, metavar="MS")
    ap.add_argument("--noise-before", metavar="OP:BYTES")
    ap.add_argument("--lines")
    ap.add_argument("--circuit", default="bridge", choices=["bridge", "jtag"])
    ap.add_argument("--dump")
    ap.add_argument("--log")
    args = ap.parse_args()
    noise_op, noise_bytes = None, 0
    if args.noise_before:
        op, n = args.noise_before.split(":")
        noise_op, noise_bytes = int(op, 16), int(n)
    if args.chatter:
        args.no_bootloader = True

    master, slave = os.openpty()
    path = os.ttyname(slave)
    tty.setraw(slave)
    os.close(slave)
    print("PTY " + path, flush=True)

    chip = Chip(args)
    poller = select.poll()
    poller.register(master, select.POLLIN)
    host_open = False
    booted = False
    # With modem lines: the lines (dtr, rts), whether the chip is held in
    # reset, whether it runs its boot loader (else its application), and the
    # USB-Serial/JTAG unit's pending boot-loader request.
    lines_fd = os.open(args.lines, os.O_RDWR | os.O_NONBLOCK) if args.lines else None
    if lines_fd is not None:
        poller.register(lines_fd, select.POLLIN)
    line_state = (0, 0)
    line_buf = b""
    in_reset = False
    in_loader = lines_fd is None
    download_requested = False
    reset_count = 0
    buf = b""
    wire_free = 0.0  # pacing: when the line is next idle

    def pace(nbytes):
        # The line is busy for 10 bits per byte at the current rate; a frame
        # is taken in (or handed over) once its last byte would have passed.
        nonlocal wire_free
        if args.pace:
            wire_free = max(wire_free, time.monotonic()) + nbytes * 10.0 / chip.baud

    def send(data):
        pace(len(data))
        if args.pace:
            delay = wire_free - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        os.write(master, data)

    def log(line):
        if chip.log:
            chip.log.write(line + "\n")
            chip.log.flush()

    def leave_reset(download):
        nonlocal in_loader, buf
        in_loader = download and not args.no_bootloader
        chip.restart()
        buf = b""
        log("reset download" if in_loader else "reset app")
        if not host_open:
            return
        if in_loader:
            os.write(master, BANNER[args.chip])
        elif args.no_bootloader:
            os.write(master, b"I (1200) app: running\r\n")
        elif not args.silent_after_reset:
            os.write(master, APP_CHATTER)

    def set_lines(dtr, rts):
        nonlocal line_state, in_reset, download_requested, reset_count
        line_state = (dtr, rts)
        held = dtr == 0 and rts == 1
        if args.circuit == "jtag" and dtr == 1 and rts == 0:
            download_requested = True
        if held and not in_reset:
            in_reset = True
        elif in_reset and not held:
            in_reset = False
            reset_count += 1
            if args.circuit == "jtag":
                download, download_requested = download_requested, False
            else:
                download = line_state == (1, 0)  # the boot pin as the chip starts
            leave_reset(download)

    def take_lines():
        # Every line change the host made before its latest bytes is seen first.
        nonlocal line_buf
        if lines_fd is None:
            return
        while True:
            try:
                more = os.read(lines_fd, 4096)
            except BlockingIOError:
                break
            if not more:
                break
            line_buf += more
        while b"\n" in line_buf:
            line, line_buf = line_buf.split(b"\n", 1)
            dtr, rts = (int(x) for x in line.split())
            set_lines(dtr, rts)

    chatter_next = 0.0
    chatter_count = 0

    def chatter():
        # Never waits on a host that does not read: a line that does not fit
        # the pty's buffer is dropped, as a UART drops what nobody takes.
        nonlocal chatter_next, chatter_count
        now = time.monotonic()
        if now < chatter_next:
            return
        chatter_next = max(chatter_next + args.chatter / 1000.0, now)
        chatter_count += 1
        flags = fcntl.fcntl(master, fcntl.F_GETFL)
        fcntl.fcntl(master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            os.write(master, b"I (%d) app: sensor reading %d\r\n" % (chatter_count * int(args.chatter), chatter_count))
        except OSError:
            pass
        finally:
            fcntl.fcntl(master, fcntl.F_SETFL, flags)

    while True:
        timeout = 20
        if args.chatter and host_open:
            timeout = min(timeout, max(0, int((chatter_next - time.monotonic()) * 1000)))
        events = poller.poll(timeout)
        take_lines()
        if args.chatter and host_open:
            chatter()
        events = [(fd, ev) for fd, ev in events if fd == master]
        hup = any(ev & select.POLLHUP for _, ev in events)
        readable = any(ev & select.POLLIN for _, ev in events)
        if not host_open and not hup:
            host_open = True
            if lines_fd is not None:
                if not in_loader and not in_reset:
                    if reset_count == 0 or args.no_bootloader:
                        os.write(master, b"I (1200) app: running\r\n")
                    elif not args.silent_after_reset:
                        os.write(master, APP_CHATTER)
            elif booted:
                time.sleep(0.05)
                if not args.silent_after_reset:
                    os.write(master, APP_CHATTER)
            elif args.no_bootloader:
                os.write(master, b"I (1200) app: running\r\n")
            continue
        if host_open and hup and not readable:
            host_open = False
            buf = b""
            if args.dump:
                with open(args.dump, "wb") as f:
                    f.write(chip.flash)
            if chip.talked and lines_fd is None:
                booted = True  # the host's reset after the loader session
                chip.baud = 115200
            continue
        if not host_open or not readable:
            if not host_open:
                time.sleep(0.02)
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            continue
        if booted or args.no_bootloader or not in_loader or in_reset:
            continue
        buf += chunk
        while True:
            start = buf.find(b"\xc0")
            if start < 0:
                buf = b""
                break
            end = buf.find(b"\xc0", start + 1)
            if end < 0:
                buf = buf[start:]
                break
            raw = buf[start + 1:end]
            if not raw:
                buf = buf[end:]
                continue
            buf = buf[end + 1:]
            pace(len(raw) + 2)
            frame = raw.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
            replies = chip.handle(frame)
            if replies and noise_op is not None and frame[1] == noise_op:
                send(b"\xc0" + b"\x55" * noise_bytes)
                noise_op = None
            if replies:
                send(b"".join(slip(r) for r in replies))
            if chip.pending_baud:
                chip.baud, chip.pending_baud = chip.pending_baud, None


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
