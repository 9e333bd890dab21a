#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes the derived CPUID dumps of test/vm/cpuid/: parts that QEMU under
TCG cannot show (hybrid core types, AMD's topology extensions, family 15h's
compute units, SMT off with gaps in the APIC IDs, a socket of several dies),
each processor's leaves encoded as the vendor's manual lays them out (Intel's
SDM: leaves 1, 4, 7, 0Bh, 1Ah, 1Fh; AMD's APM and family PPRs: 80000001h,
80000005h-80000008h, 8000001Dh, 8000001Eh) from the part's published
geometry. Every processor of the firmware's list gets its own leaves and a
"processor APIC-ID PACKAGE DIE TILE MODULE CORE [THREAD]" line, the location
as the firmware's MP services report it, EDK II's (OVMF's) even where they
misread the part (without THREAD, a core's threads are numbered from 0 in
list order).

    test/vm/cpuid/derive.py          rewrites every derived dump
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INTEL = (0x756E6547, 0x6C65746E, 0x49656E69)  # EBX, ECX, EDX: GenuineIntel
AMD = (0x68747541, 0x444D4163, 0x69746E65)    # AuthenticAMD
DATA, INSTRUCTION, UNIFIED = 1, 2, 3


def width(count):
    bits = 0
    while (1 << bits) < count:
        bits += 1
    return bits


def cache(kind, level, ways, sets, sharing_ids, line=64, cores_ids=0):
    """Leaf 4's (or 8000001Dh's) registers for one cache: EAX[25:14] is the
    width of the APIC-ID space its sharers take, less one."""
    eax = kind | level << 5 | 1 << 8 | (sharing_ids - 1) << 14 | (max(cores_ids, 1) - 1) << 26
    return (eax, (ways - 1) << 22 | (line - 1), sets - 1, 0)


def brand_leaves(text):
    raw = text.encode().ljust(48, b"\0")
    words = [int.from_bytes(raw[i:i + 4], "little") for i in range(0, 48, 4)]
    return {0x80000002 + n: tuple(words[4 * n:4 * n + 4]) for n in range(3)}


def topology_leaf(levels, apic):
    """Leaf 0Bh's or 1Fh's subleaves: levels is (type, width, count) from
    the innermost out; then the terminating subleaf."""
    rows = [(shift, count, n | kind << 8, apic) for n, (kind, shift, count) in enumerate(levels)]
    return rows + [(0, 0, len(levels), apic)]


def write(name, source, processors):
    """processors: (location, {leaf: registers or [subleaf registers]})."""
    path = os.path.join(HERE, f"{name}.cpuid")
    with open(path, "w") as out:
        out.write("# SPDX-License-Identifier: BSD-2-Clause-Patent\n"
                  f"# Derived by derive.py, not recorded: {source}\n"
                  "# processor apic-id package die tile module core [thread], then its leaf subleaf eax ebx ecx edx\n")
        for (apic, *location), leaves in processors:
            out.write("processor " + " ".join(f"{v:x}" for v in (apic, *location)) + "\n")
            for leaf in sorted(leaves):
                value = leaves[leaf]
                for subleaf, registers in enumerate(value if isinstance(value, list) else [value]):
                    out.write(f"{leaf:08x} {subleaf:08x} " + " ".join(f"{r:08x}" for r in registers) + "\n")
    print(f"{path}: {len(processors)} processors")


def intel(apic, signature, max_leaf, brand, levels, caches, leaf1_ecx, core_type=0, hybrid=False, clocks=None):
    """One Intel processor's leaves. levels as topology_leaf takes them."""
    addressable = min(1 << levels[-1][1], 255)
    leaves = {
        0: (max_leaf, *INTEL),
        1: (signature, apic << 24 | addressable << 16 | 8 << 8, leaf1_ecx, 0x178BFBFF),
        4: [*caches, (0, 0, 0, 0)],
        7: [(1, 0, 0, (1 << 15) if hybrid else 0), (0, 0, 0, 0)],
        0x0B: topology_leaf(levels, apic),
        0x80000000: (0x80000008, 0, 0, 0),
        0x80000001: (0, 0, 0x121, 0x2C100800),  # LAHF, LZCNT, PREFETCHW; NX, 1GB pages, RDTSCP, LM
        0x80000008: (0x3030, 0, 0, 0),
        **brand_leaves(brand),
    }
    if max_leaf >= 0x16 and clocks:
        leaves[0x16] = (*clocks, 0)
    if max_leaf >= 0x1A:
        leaves[0x1A] = (core_type << 24 | 1, 0, 0, 0)
    if max_leaf >= 0x1F:
        leaves[0x1F] = topology_leaf(levels, apic)
    return leaves


def amd(apic, signature, max_leaf, brand, logical, caches, nc, id_size, e_ebx, e_ecx, levels=None,
        legacy=(0, 0, 0, 0)):
    """One AMD processor's leaves with topology extensions (8000001Dh and
    8000001Eh). logical: CPUID.01h:EBX[23:16]; nc, id_size: 80000008h's
    ECX[7:0] and ECX[15:12]; e_ebx, e_ecx: 8000001Eh's EBX and ECX. The
    caches are cache()'s, whose EAX[31:26] 8000001Dh leaves reserved."""
    caches = [(eax & ~(0x3F << 26), ebx, ecx, edx) for eax, ebx, ecx, edx in caches]
    leaves = {
        0: (max_leaf, *AMD),
        1: (signature, apic << 24 | logical << 16 | 8 << 8, 0x7ED8320B, 0x178BFBFF),
        0x80000000: (0x8000001E, *AMD),
        # ECX: LAHF, CMP legacy, SVM, ..., TOPOEXT (bit 22); EDX: NX, LM and the rest.
        0x80000001: (signature, 0, 0x00400000 | 0x35C233FF, 0x2FD3FBFF),
        0x80000005: (0, 0, legacy[0], legacy[1]),
        0x80000006: (0, 0, legacy[2], legacy[3]),
        0x80000008: (0x3030, 0, id_size << 12 | nc, 0),
        0x8000001D: [*caches, (0, 0, 0, 0)],
        0x8000001E: (apic, e_ebx, e_ecx, 0),
        **brand_leaves(brand),
    }
    if levels:
        leaves[0x0B] = topology_leaf(levels, apic)
    return leaves


def hybrid():
    # 8 P-cores of 2 threads (APIC IDs 0-15), 8 E-cores of one (16, 18, ..., 30),
    # the E-cores in two modules of 4 sharing an L2.
    p_caches = [cache(DATA, 1, 12, 64, 2), cache(INSTRUCTION, 1, 8, 64, 2), cache(UNIFIED, 2, 10, 2048, 2),
                cache(UNIFIED, 3, 10, 40960, 64)]
    e_caches = [cache(DATA, 1, 8, 64, 1), cache(INSTRUCTION, 1, 8, 128, 1), cache(UNIFIED, 2, 16, 2048, 8),
                cache(UNIFIED, 3, 10, 40960, 64)]
    processors = []
    for apic in list(range(16)) + list(range(16, 32, 2)):
        p = apic < 16
        levels = [(1, 1, 2 if p else 1), (2, 6, 24)]
        leaves = intel(apic, 0x00090672, 0x20, "12th Gen Intel(R) Core(TM) i7-12800HX", levels,
                       p_caches if p else e_caches, 0x7FFAFBFF, 0x40 if p else 0x20, True, (2000, 4800, 100))
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("alderlake-i7-12800hx", "an i7-12800HX, 8 P-cores with SMT and 8 E-cores (leaves 7, 1Ah, 4, 0Bh, 1Fh)",
          processors)


def smt_off():
    # 20 cores of 2 APIC IDs each, SMT off: even IDs only, and core slots
    # with gaps, as a die with cores fused off numbers them.
    slots = [0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 24, 25]
    caches = [cache(DATA, 1, 12, 64, 2, cores_ids=64), cache(INSTRUCTION, 1, 8, 64, 2, cores_ids=64),
              cache(UNIFIED, 2, 16, 2048, 2, cores_ids=64), cache(UNIFIED, 3, 15, 40960, 128, cores_ids=64)]
    processors = []
    for slot in slots:
        apic = slot << 1
        leaves = intel(apic, 0x000806F8, 0x20, "Intel(R) Xeon(R) Silver 4416+", [(1, 1, 1), (2, 7, 20)], caches,
                       0x7FFEFBFF, clocks=(2000, 3900, 100))
        processors.append(((apic, 0, 0, 0, 0, slot), leaves))
    write("sapphirerapids-20c-smt-off", "a 20-core Xeon Silver 4416+ with SMT disabled: APIC IDs 2 apart, with gaps",
          processors)


def zen2():
    # Ryzen 7 3700X: 2 core complexes of 4 cores of 2 threads, each complex
    # with its 16 MiB L3; no leaf 0Bh (maximum leaf 10h reports it reserved).
    caches = [cache(DATA, 1, 8, 64, 2), cache(INSTRUCTION, 1, 8, 64, 2), cache(UNIFIED, 2, 8, 1024, 2),
              cache(UNIFIED, 3, 16, 16384, 8)]
    legacy = (32 << 24 | 8 << 16 | 1 << 8 | 64, 32 << 24 | 8 << 16 | 1 << 8 | 64,
              512 << 16 | 6 << 12 | 1 << 8 | 64, 64 << 18 | 8 << 12 | 1 << 8 | 64)
    processors = []
    for apic in range(16):
        leaves = amd(apic, 0x00870F10, 0x10, "AMD Ryzen 7 3700X 8-Core Processor            ", 16, caches,
                     15, 4, apic >> 1 | 1 << 8, 0, legacy=legacy)
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("zen2-ryzen7-3700x", "a Ryzen 7 3700X, family 17h with topology extensions (8000001Dh, 8000001Eh)",
          processors)


def family15h():
    # FX-4300: 2 compute units of 2 cores, each core one thread; a unit's
    # cores share its L1 instruction cache and its L2.
    caches = [cache(DATA, 1, 4, 64, 1), cache(INSTRUCTION, 1, 2, 512, 2), cache(UNIFIED, 2, 16, 2048, 2),
              cache(UNIFIED, 3, 64, 1024, 4)]
    legacy = (16 << 24 | 4 << 16 | 1 << 8 | 64, 64 << 24 | 2 << 16 | 1 << 8 | 64,
              2048 << 16 | 8 << 12 | 1 << 8 | 64, 8 << 18 | 0xE << 12 | 1 << 8 | 64)
    processors = []
    for apic in range(4):
        leaves = amd(apic, 0x00600F20, 0x0D, "AMD FX(tm)-4300 Quad-Core Processor            ", 4, caches,
                     3, 3, apic >> 1 | 1 << 8, 0, legacy=legacy)
        # EDK II's MP services take 8000001Eh's EBX[15:8] for a core's
        # threads: each unit one core of 2 threads.
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("piledriver-fx-4300", "an FX-4300, family 15h: 8000001Eh EBX[15:8] counts a compute unit's cores; "
          "the list's locations make each unit a core of 2 threads", processors)


def dies():
    # QEMU's EPYC-Milan as one socket of 2 dies of 4 cores, topology
    # extensions kept (as under KVM): every count CPUID gives is a die's 4,
    # only the ID widths (leaf 0Bh's core level, 80000008h's ECX[15:12])
    # span 8; the L3 is a die's.
    caches = [cache(DATA, 1, 8, 64, 1), cache(INSTRUCTION, 1, 8, 64, 1), cache(UNIFIED, 2, 8, 1024, 1),
              cache(UNIFIED, 3, 16, 32768, 4)]
    processors = []
    for apic in range(8):
        leaves = amd(apic, 0x00A00F11, 0x0D, "AMD EPYC-Milan Processor", 4, caches, 3, 3, apic, (apic >> 2) | 1 << 8,
                     levels=[(1, 0, 1), (2, 3, 4)])
        # MP services' extended location: the die, then the core within it.
        processors.append(((apic, 0, apic >> 2, 0, 0, apic & 3), leaves))
    write("epyc-milan-1x2dx4", "QEMU's EPYC-Milan, -smp 8,sockets=1,dies=2,cores=4,threads=1, TOPOEXT kept",
          processors)


def low_power_island():
    # A Core Ultra 5 125H: 4 P-cores with SMT (APIC IDs 10h-29h, the boot
    # processor's core 20h first in the list, as its firmware lists them), 8
    # E-cores in two modules of 4 sharing an L2 (0-0Eh), and a low-power
    # island of 2 E-cores (40h, 42h) with the E-cores' core type 20h and an
    # L2 of their own but no L3: their leaf 4 ends after level 2. The L3
    # (18 MiB) is shared across 64 IDs, which the island's first ID begins
    # anew.
    l3 = cache(UNIFIED, 3, 12, 24576, 64)
    p_caches = [cache(DATA, 1, 12, 64, 2), cache(INSTRUCTION, 1, 16, 64, 2), cache(UNIFIED, 2, 16, 2048, 8), l3]
    e_caches = [cache(DATA, 1, 8, 64, 1), cache(INSTRUCTION, 1, 8, 128, 1), cache(UNIFIED, 2, 16, 2048, 8), l3]
    processors = []
    for apic in [0x20, 0x21, 0x10, 0x11, 0x18, 0x19, 0x28, 0x29] + list(range(0, 16, 2)) + [0x40, 0x42]:
        p = 0x10 <= apic < 0x30
        levels = [(1, 1, 2 if p else 1), (2, 7, 18)]
        caches = p_caches if p else e_caches[:3] if apic >= 0x40 else e_caches
        leaves = intel(apic, 0x000A06A4, 0x23, "Intel(R) Core(TM) Ultra 5 125H", levels, caches, 0x7FFAFBFF,
                       0x40 if p else 0x20, True, (1200, 4500, 100))
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("meteorlake-ultra5-125h", "a Core Ultra 5 125H, 4 P-cores with SMT, 8 E-cores and 2 low-power E-cores of "
          "the E-cores' core type without an L3 (leaves 1Ah, 4, 0Bh, 1Fh)", processors)


def low_power_cores():
    # A Core Ultra 9 285H, 6P+8E+2LPE without SMT: P-cores at 0, 8 and
    # 20h-38h (on both sides of the E-cores), E-cores at 10h-1Eh in two
    # modules of 4 sharing a 4 MiB L2, and 2 low-power E-cores (40h, 42h) of
    # core type 20h sharing a 2 MiB L2 of their own and no L3. The P-cores
    # have 3 MiB of L2 each; the L3 (24 MiB) spans 64 IDs.
    l3 = cache(UNIFIED, 3, 12, 32768, 64)
    p_caches = [cache(DATA, 1, 12, 64, 2), cache(INSTRUCTION, 1, 16, 64, 2), cache(UNIFIED, 2, 12, 4096, 8), l3]
    e_caches = [cache(DATA, 1, 8, 64, 1), cache(INSTRUCTION, 1, 8, 128, 1), cache(UNIFIED, 2, 16, 4096, 8), l3]
    lp_caches = [cache(DATA, 1, 8, 64, 1), cache(INSTRUCTION, 1, 8, 128, 1), cache(UNIFIED, 2, 16, 2048, 8)]
    processors = []
    for apic in [0, 8] + list(range(0x10, 0x20, 2)) + [0x20, 0x28, 0x30, 0x38, 0x40, 0x42]:
        p = apic < 0x10 or 0x20 <= apic < 0x40
        caches = p_caches if p else lp_caches if apic >= 0x40 else e_caches
        leaves = intel(apic, 0x000C0652, 0x23, "Intel(R) Core(TM) Ultra 9 285H", [(1, 1, 1), (2, 7, 16)], caches,
                       0x7FFAFBFF, 0x40 if p else 0x20, True, (2900, 5400, 100))
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("arrowlakeh-ultra9-285h", "a Core Ultra 9 285H, 6 P-cores, 8 E-cores and 2 low-power E-cores with an L2 of "
          "their own and no L3, no SMT (leaves 1Ah, 4, 0Bh, 1Fh)", processors)


def amd_hybrid():
    # A Ryzen AI 9 HX 370: a complex of 4 full cores with SMT (APIC IDs 0-7)
    # and a 16 MiB L3, and a complex of 8 compact cores with SMT (10h-1Fh)
    # and an 8 MiB L3; the same L1 and L2 in both. AMD has no leaf 1Ah: only
    # each processor's 8000001Dh tells the complexes' L3s apart.
    l1_l2 = [cache(DATA, 1, 12, 64, 2), cache(INSTRUCTION, 1, 8, 64, 2), cache(UNIFIED, 2, 16, 1024, 2)]
    full = l1_l2 + [cache(UNIFIED, 3, 16, 16384, 8)]
    compact = l1_l2 + [cache(UNIFIED, 3, 16, 8192, 16)]
    processors = []
    for apic in list(range(8)) + list(range(0x10, 0x20)):
        leaves = amd(apic, 0x00B20F40, 0x10, "AMD Ryzen AI 9 HX 370 w/ Radeon 890M", 32, full if apic < 8 else compact,
                     23, 5, apic >> 1 | 1 << 8, 0, levels=[(1, 1, 2), (2, 5, 24)])
        processors.append(((apic, 0, 0, 0, 0, apic >> 1), leaves))
    write("strixpoint-hx370", "a Ryzen AI 9 HX 370, family 1Ah: 4 cores with a 16 MiB L3 and 8 compact cores with "
          "an 8 MiB L3, both with SMT (8000001Dh, 8000001Eh, 0Bh)", processors)


def first_thread_absent():
    # An i7-7700, 4 cores of 2 threads, whose firmware left out the second
    # core's thread 0 (APIC ID 2): that core's only thread is ID 3, the
    # firmware's thread 1 of it, and its L1 and L2 are reached only there.
    caches = [cache(DATA, 1, 8, 64, 2, cores_ids=8), cache(INSTRUCTION, 1, 8, 64, 2, cores_ids=8),
              cache(UNIFIED, 2, 4, 1024, 2, cores_ids=8), cache(UNIFIED, 3, 16, 8192, 16, cores_ids=8)]
    processors = []
    for apic in (0, 1, 3, 4, 5, 6, 7):
        leaves = intel(apic, 0x000906E9, 0x16, "Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz", [(1, 1, 2), (2, 4, 8)],
                       caches, 0x7FFAFBFF, clocks=(3600, 4200, 100))
        # The location as MP services gives it, thread included: the thread
        # is the APIC ID's, not the list's.
        processors.append(((apic, 0, 0, 0, 0, apic >> 1, apic & 1), leaves))
    write("kabylake-i7-7700-thread-absent", "an i7-7700, 4 cores with SMT, the second core's thread 0 not listed "
          "(a firmware that disabled it)", processors)


def penryn():
    # Core 2 Duo E8400: 2 cores of one thread, no leaf 0Bh (maximum leaf 0Dh,
    # leaf 0Bh reads zeros). Leaf 4's EAX[31:26] counts the cores; EDK II's
    # MP services read EAX[25:14], the L1's sharers, as the cores: 1 core of
    # 2 threads in the list's locations.
    caches = [cache(DATA, 1, 8, 64, 1, cores_ids=2), cache(INSTRUCTION, 1, 8, 64, 1, cores_ids=2),
              cache(UNIFIED, 2, 24, 4096, 2, cores_ids=2)]
    processors = []
    for apic in range(2):
        leaves = intel(apic, 0x0001067A, 0x0D, "Intel(R) Core(TM)2 Duo CPU     E8400  @ 3.00GHz", [(1, 0, 1), (2, 1, 2)],
                       caches, 0x0008E3FD)
        del leaves[0x0B], leaves[7]
        leaves[1] = (leaves[1][0], leaves[1][1], leaves[1][2], 0xBFEBFBFF)
        leaves[0x80000001] = (0, 0, 0x1, 0x20100800)  # LAHF; LM, NX, SYSCALL
        processors.append(((apic, 0, 0, 0, 0, 0), leaves))
    write("penryn-core2-e8400", "a Core 2 Duo E8400, 2 cores without leaf 0Bh; the list's locations make them "
          "1 core of 2 threads", processors)


def family10h():
    # Phenom II X4 965: 4 cores of one thread, no topology extensions (no
    # 8000001Dh, 8000001Eh), maximum leaf 5: caches from 80000005h and
    # 80000006h, L1 and L2 each core's, a 6 MiB L3. EDK II's MP services
    # take such a part for one core: 4 threads of core 0 in the list.
    legacy = (64 << 24 | 2 << 16 | 1 << 8 | 64, 64 << 24 | 2 << 16 | 1 << 8 | 64,
              512 << 16 | 8 << 12 | 1 << 8 | 64, 12 << 18 | 0xB << 12 | 1 << 8 | 64)
    processors = []
    for apic in range(4):
        leaves = amd(apic, 0x00100F43, 0x05, "AMD Phenom(tm) II X4 965 Processor", 4, [], 3, 2, 0, 0, legacy=legacy)
        del leaves[0x8000001D], leaves[0x8000001E]
        leaves[0x80000000] = (0x8000001B, *AMD)
        leaves[1] = (leaves[1][0], leaves[1][1], 0x00802009, leaves[1][3])
        # ECX: LAHF, CmpLegacy, SVM, ..., no TOPOEXT; EDX: NX, LM and the rest.
        leaves[0x80000001] = (0x00100F43, 0, 0x000037FF, 0xEFD3FBFF)
        processors.append(((apic, 0, 0, 0, 0, 0), leaves))
    write("phenom2-x4-965", "a Phenom II X4 965, family 10h, 4 cores without topology extensions; the list's "
          "locations make them 1 core of 4 threads", processors)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)
    for part in (hybrid, smt_off, zen2, family15h, dies, low_power_island, low_power_cores, amd_hybrid,
                 first_thread_absent, penryn, family10h):
        part()
