#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes publish_fuzzer's seed corpus (test/fuzz/corpus/) in the input layout
that PublishFuzzer.cpp documents: a 40-byte header, then the block's bytes.

    python3 test/fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NORMAL, OWN_BLOCK, PARTIAL, SHORT, NO_LENGTH, SECOND_FAILS, INTERIOR, FIRST_CALL_POINTER, SCRIPTED = range(9)
FILL, OWN, NULL, FAIL, INSIDE = range(5)
# Flags: no table service, no processor information service, a scripted size
# query that also stores a pointer.
NO_TABLE, NO_INFO, FIRST_POINTER = 1, 2, 4


def vendor(text):
    """EBX, EDX, ECX of a 12-character vendor: CPUID spells it in that order."""
    return text.encode().ljust(12, b"\0")[:12]


def rich_block(version=b"Example Eight-Core Processor @ 3.60GHz"):
    b = bytearray(0x97)
    b[0x00], b[0x01] = 0x03, 0x6B
    struct.pack_into("<IIBHHH", b, 0x02, 0x178BFBFF, 0x00A20F12, 0x8C, 100, 3600, 2800)
    b[0x11:0x16] = bytes([0x41, 0x3E, 8, 7, 16])
    struct.pack_into("<HH", b, 0x16, 0x00FC, 0x0107)
    b[0x1A:0x1A + len(version)] = version[:77]
    struct.pack_into("<HHH", b, 0x67, 0x0108, 0x0107, 0x0110)
    for level in range(3):
        at = 0x6D + 14 * level
        struct.pack_into("<HHHHH", b, at, 0x0180 + level, 0x0200 << (3 * level), 0x0201 << (3 * level),
                         0x20 << level, 0x21 << level)
        b[at + 10:at + 14] = bytes([1 + level, 4 + level, 4 + min(level, 1), 7 + level])
    return bytes(b)


def case(mode=NORMAL, flags=0, fail=0, second=FILL, a=0, b=0, handles=(), offset=0, extended="AuthenticAMD",
         basic="AuthenticAMD", block=None, refuse=0):
    h = list(handles) + [0, 0]
    header = struct.pack("<BBBBHHHHBBBx", flags, mode, fail, second, a, b, h[0], h[1], len(handles), offset, refuse)
    header += vendor(extended) + vendor(basic)
    assert len(header) == 40
    return header + (rich_block() if block is None else block)


SEEDS = {
    "normal": case(),
    "own_block": case(OWN_BLOCK),
    "partial_write": case(PARTIAL, b=0x20),
    "short_length": case(SHORT, a=100),
    "second_call_fails": case(SECOND_FAILS),
    "no_length": case(NO_LENGTH),
    "level2_fails": case(fail=4, handles=(0x20, 0x21)),
    "level1_refused": case(refuse=1, handles=(0x20, 0x21)),
    "level2_refused": case(refuse=2),
    # For the L3 image's driver: its level-3 record refused, a block that ends
    # inside the level-3 entry, an entry of no size.
    "level3_refused": case(refuse=3),
    "level3_entry_cut": case(block=rich_block()[:150]),
    "level3_entry_no_size": case(block=rich_block()[:0x8B] + bytes(4) + rich_block()[0x8F:]),
    "intel_style_vendor": case(extended="", basic="GenuineIntel"),
    "version_without_nul": case(block=rich_block(b"V" * 77)),
    "scripted_own_short_first": case(SCRIPTED, second=OWN, a=16, b=0x97),
    "scripted_null_block": case(SCRIPTED, second=NULL, a=0x97, b=0x97),
    "no_info_service": case(flags=NO_INFO),
    "interior_pointer": case(INTERIOR, offset=8),
    "interior_pointer_136_left": case(INTERIOR, offset=15),
    "first_call_pointer": case(FIRST_CALL_POINTER),
    "first_call_pointer_allocation_fails": case(FIRST_CALL_POINTER, fail=1),
    "scripted_inside_past_the_end": case(SCRIPTED, second=INSIDE, a=0x97, b=0x97, offset=8),
    "scripted_first_pointer_allocation_fails": case(SCRIPTED, flags=FIRST_POINTER, fail=1, a=0x97, b=0x97),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
