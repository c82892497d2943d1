#!/usr/bin/python3
"""Writes the legacy flash reader harness's seeds (fuzz/corpus/flash_reader_legacy).

The harness reads its input through libFuzzer's FuzzedDataProvider: every
decision (the bus's devices and faults, which reader to call, the device
number, the kind of each USB answer) is an integer taken from the input's
end, the answers' bytes are taken from its front. A seed is written as those
two streams, so it drives the readers through whole records on a sensor
camera: directories with several versions, a sensor name, a marker layout
and a rectification grid of an odd size.
"""
import struct
import sys
from pathlib import Path

ERASED = b"\xff" * 8


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # integers in the order they are consumed

    def choose(self, lo, hi, value):
        """ConsumeIntegralInRange(lo, hi) returning `value`."""
        span = hi - lo
        n = (span.bit_length() + 7) // 8
        raw = value - lo
        assert 0 <= raw <= span
        self.back.extend(raw.to_bytes(n, "big"))  # the first byte taken is the highest

    def bus(self, devices=1):
        self.devices = devices
        self.choose(0, 31, 1)  # libusb_init works
        self.choose(0, 31, 1)  # the device list works
        self.choose(1, 3, devices)
        for _ in range(devices):
            self.choose(0, 7, 1)   # a sensor camera
            self.choose(0, 255, 0)  # no serial number (ConsumeBool)
            self.choose(0, 15, 1)  # opens
            self.choose(0, 15, 1)  # claims
            self.choose(0, 7, 0)   # reattaches at once
            self.choose(0, 7, 1)   # no limit on opens

    def call(self, reader, device=0):
        self.choose(0, 2, reader)
        self.choose(-1, self.devices, device)  # one past the bus and -1 included

    def answer(self, payload, size=None):
        """A whole answer of `payload` (padded to `size` with erased bytes)."""
        self.choose(0, 7, 7)
        size = len(payload) if size is None else size
        assert len(payload) <= size
        self.front += payload + b"\xff" * (size - len(payload))

    def short(self, payload, size):
        self.choose(0, 7, 1)
        self.choose(0, size, len(payload))
        self.front += payload

    def failed(self):
        self.choose(0, 7, 0)
        self.choose(0, 255, 1)  # LIBUSB_ERROR_IO

    def directory(self, versions):
        for seq, address in versions:
            self.answer(struct.pack("<II", seq, address))
        self.answer(ERASED)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def sensor_name():
    s = Seed()
    s.bus()
    s.call(2)
    s.directory([(1, 0x30000), (2, 0x30100)])
    s.answer("Quillon-β".encode() + b"\0", 128)
    return s


def marker_versions():
    s = Seed()
    s.bus(devices=2)
    s.call(0, device=1)
    s.directory([(4, 0x31000), (9, 0x31200), (7, 0x31100)])
    s.answer(struct.pack("<4if6i", 30, 50, 40, 35, 0.5, 9, 18, 400, 700, 20, 50))
    return s


def rectify_odd_grid():
    rows, cols = 3, 5
    grid = b"".join(struct.pack("<2i", 100 * c + 7, 90 * r + 3) for r in range(rows) for c in range(cols))
    header = struct.pack("<4f4i2i", 1.5, 3.75, -2.875, 1.125, 1, 2, 3, 4, rows, cols) + b"\0" * 8
    s = Seed()
    s.bus()
    s.call(1)
    s.directory([(1, 0x32000)])
    s.answer(header + grid, 3072)
    return s


def all_three_with_faults():
    """A short directory entry, a failed read, then the three readers."""
    s = Seed()
    s.bus()
    s.call(0)
    s.short(struct.pack("<I", 1), 8)  # entry 0 cut short: skipped
    s.answer(struct.pack("<II", 2, 0x31000))
    s.failed()  # entry 2 unreadable: skipped
    s.answer(ERASED)
    s.answer(struct.pack("<4if6i", 12, 7, 27, 26, -0.0175, 11, 7, 321, 241, 20, 10))
    s.call(2)
    s.directory([(1, 0x30000)])
    s.short(b"Orvo\0", 128)  # a short record leaves the name as it was
    s.call(1)
    s.directory([(3, 0x32000)])
    s.answer(struct.pack("<4f4i2i", 0, 0, 0, 1, 0, 0, 0, 0, 1, 1) + b"\0" * 8 + struct.pack("<2i", 5, 6), 3072)
    return s


SEEDS = {
    "sensor_name": sensor_name,
    "marker_newest_of_three": marker_versions,
    "rectify_3x5_grid": rectify_odd_grid,
    "three_readers_short_and_failed_reads": all_three_with_faults,
}

if __name__ == "__main__":
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus" / "flash_reader_legacy")
    out.mkdir(parents=True, exist_ok=True)
    for name, make in SEEDS.items():
        (out / name).write_bytes(make().bytes())
