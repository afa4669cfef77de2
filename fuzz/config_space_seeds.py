#!/usr/bin/env python3
"""Writes the seeds of the config_space target (fuzz/corpus/config_space): real devices' headers
in the target's input form (config_space_target.cpp): an options byte, then per function its
place, its 64 header bytes at power-on and their writable bits. Devices 4-7 behind the card
sit one level further, behind the first bridge of devices 0-3."""
import pathlib
import struct

ROOT, BEHIND_BOOT_BRIDGE, CARD, BEHIND_CARD = range(4)
OPT_SLOT_BEHIND_BRIDGE, OPT_PULL_OUT = 1, 2


class Header:
    def __init__(self, vendor, device, class_code, header_type=0, revision=1):
        self.bytes = bytearray(64)
        self.mask = bytearray(64)
        self.put(0x00, 2, vendor)
        self.put(0x02, 2, device)
        self.put(0x08, 4, revision | class_code << 8)
        self.put(0x0E, 1, header_type)
        self.writable(0x04, 2, 0x03FF)  # Command
        self.writable(0x0C, 2, 0xFFFF)  # Cache Line Size, Latency Timer
        self.writable(0x3C, 1, 0xFF)    # Interrupt Line

    def put(self, offset, width, value):
        self.bytes[offset:offset + width] = value.to_bytes(width, "little")

    def writable(self, offset, width, mask):
        self.mask[offset:offset + width] = mask.to_bytes(width, "little")

    def bar(self, index, kind, size):
        offset = 0x10 + 4 * index
        if kind == "io":
            self.put(offset, 4, 1)
            self.writable(offset, 4, ~(size - 1) & 0xFFFFFFFC)
        else:
            self.put(offset, 4, 0x08 if kind == "prefetch" else 0)
            self.writable(offset, 4, ~(size - 1) & 0xFFFFFFF0)
        return self

    def record(self, place, function=0, device=0):
        return bytes([function | place << 3 | device << 5]) + bytes(self.bytes) + bytes(self.mask)


def network_adapter(device_id=0x100E, function=0):
    header = Header(0x8086, device_id, 0x020000).bar(0, "mem", 0x20000).bar(1, "io", 0x40)
    header.put(0x06, 2, 0x0290)  # capabilities list, fast back-to-back capable
    header.put(0x2C, 4, 0x001E8086)
    header.put(0x34, 1, 0xDC)
    header.put(0x3D, 1, 1)
    return header


def pci_bridge(device_id=0x244E):
    header = Header(0x8086, device_id, 0x060400, header_type=1)
    header.writable(0x18, 4, 0xFFFFFFFF)  # bus numbers, secondary latency
    header.put(0x1C, 2, 0x0101)           # I/O base and limit: 32-bit decode
    header.writable(0x1C, 2, 0xF0F0)
    header.writable(0x20, 4, 0xFFF0FFF0)  # memory base and limit
    header.put(0x24, 4, 0x00010001)       # prefetchable: 64-bit decode
    header.writable(0x24, 4, 0xFFF0FFF0)
    header.writable(0x28, 8, 0xFFFFFFFFFFFFFFFF)
    header.writable(0x30, 4, 0xFFFFFFFF)  # I/O upper halves
    header.writable(0x3E, 2, 0x0BFF)      # Bridge Control
    return header


def display_controller():
    header = Header(0x10DE, 0x0110, 0x030000).bar(0, "mem", 0x1000000).bar(1, "prefetch", 0x8000000)
    header.bar(2, "io", 0x80)
    header.put(0x06, 2, 0x02B0)
    header.put(0x3D, 1, 1)
    return header


def seeds():
    yield "adapter", bytes([0]) + network_adapter().record(CARD)
    yield "bridge", bytes([OPT_PULL_OUT]) + pci_bridge().record(CARD) + network_adapter().record(BEHIND_CARD)
    yield "display", bytes([OPT_SLOT_BEHIND_BRIDGE]) + display_controller().record(CARD)
    yield "nested", (bytes([0]) + pci_bridge().record(CARD) + pci_bridge(0x2448).record(BEHIND_CARD, device=0) +
                     network_adapter().record(BEHIND_CARD, device=1) +
                     display_controller().record(BEHIND_CARD, device=4))
    dual = network_adapter(0x1079)
    dual.put(0x0E, 1, 0x80)
    yield "multifunction", (bytes([OPT_PULL_OUT]) + dual.record(CARD, 0) +
                            network_adapter(0x1079).record(CARD, 1) +
                            network_adapter(0x1229).record(ROOT) +
                            display_controller().record(BEHIND_BOOT_BRIDGE, device=1))


if __name__ == "__main__":
    folder = pathlib.Path(__file__).resolve().parent / "corpus" / "config_space"
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds():
        (folder / name).write_bytes(data)
