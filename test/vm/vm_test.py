# SPDX-License-Identifier: BSD-2-Clause-Patent
"""VM tests: the VM flash (tools/flash --vm: the driver's L3 image, the SMBIOS
table adapter and the CPUID processor information service) boots Linux on a QEMU
CPU model and topology, and the records Linux reads must agree with what
Linux itself says of the CPU in /proc/cpuinfo and /sys/devices/system/cpu.
With more than one socket the hypervisor's processor records must stay as a
plain OVMF publishes them.

    vm_test.py --build DIR --work DIR [--code FILE --vars FILE [--default-image]] linux CASE

--code and --vars boot that OVMF (one built with the three modules in its
DXE volume, say) in place of tools/flash --vm's; --default-image says its
driver is the default image, which publishes no level-3 record.

Exits 77 (skipped) when the package registry cannot be reached and the
cache holds no kernel.
"""

import os
import re
import sys
from dataclasses import dataclass

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import flash_firmware, kernel, linux_files, linux_table, main, ovmf  # noqa: E402

# Four vCPUs under TCG, maybe beside other boots.
BOOT_TIMEOUT = 600


@dataclass(frozen=True)
class Case:
    cpu: str
    smp: str
    entry_point: str = "32"
    sockets: int = 1
    # False where CPUID describes no cache (an Intel maximum leaf below 4):
    # the records must say unknown.
    caches_described: bool = True
    # AMD without topology extensions: Linux reads leaf 80000005h's level-1
    # ways through leaf 80000006h's code table (8 ways read as 16).
    l1_ways_as_codes: bool = False
    # AMD with SMT and without topology extensions: Linux takes each thread
    # for a core of one thread, with its own level-1 and level-2 caches. The
    # records hold the firmware's topology, -smp's, which the APIC IDs and
    # leaf 0Bh give, and count each core's caches once for its threads.
    threads_as_cores: bool = False


CASES = {
    "skylake-client-1x2x2": Case("Skylake-Client", "4,sockets=1,cores=2,threads=2"),
    "epyc-1x2x1": Case("EPYC", "2,sockets=1,cores=2,threads=1", "64"),
    "qemu64-1": Case("qemu64", "1"),
    "qemu64-2-sockets": Case("qemu64", "2,sockets=2,cores=1,threads=1", sockets=2),
    # One socket of 2 dies: leaf 1Fh counts the socket, leaf 0Bh one die.
    "skylake-server-1x2dx4": Case("Skylake-Server", "8,sockets=1,dies=2,cores=4,threads=1"),
    # AMD's dies: every CPUID count is a die's; MP services' list counts 8.
    "epyc-milan-1x2dx4": Case("EPYC-Milan", "8,sockets=1,dies=2,cores=4,threads=1", "64", l1_ways_as_codes=True),
    # Maximum leaf 2: no leaf 4, no cache described.
    "skylake-client-level2-1": Case("Skylake-Client,level=2", "1", caches_described=False),
    # No leaf 0Bh: OVMF's MP services locate the second core as the first
    # core's second thread; CPUID's leaves 1 and 4 count 2 cores.
    "penryn-1x2x1": Case("Penryn", "2,sockets=1,cores=2,threads=1"),
    # AMD family 10h, no leaf 0Bh, no topology extensions: the same, and
    # each core's L1 and L2 from leaves 80000005h and 80000006h.
    "opteron-g3-1x2x1": Case("Opteron_G3", "2,sockets=1,cores=2,threads=1"),
    # AMD with SMT, its topology extensions dropped by TCG: the records keep
    # -smp's 3 cores of 2 threads where Linux counts 6 cores.
    "epyc-1x3x2": Case("EPYC", "6,sockets=1,cores=3,threads=2", threads_as_cores=True),
}

# Type 4 and type 7 fields, by offset in the formatted area.
SOCKET, P_ID, P_VERSION, P_L1, P_L2, P_L3 = 0x04, 0x08, 0x10, 0x1A, 0x1C, 0x1E
P_CORES, P_ENABLED, P_THREADS, P_CHARACTERISTICS = 0x23, 0x24, 0x25, 0x26
P_CORES2, P_ENABLED2, P_THREADS2 = 0x2A, 0x2C, 0x2E
C_MAXIMUM, C_INSTALLED, C_TYPE, C_ASSOCIATIVITY = 0x07, 0x09, 0x11, 0x12
ASSOCIATIVITY = {1: 0x03, 2: 0x04, 4: 0x05, 8: 0x07, 12: 0x09, 16: 0x08, 20: 0x0E, 24: 0x0A, 32: 0x0B,
                 48: 0x0C, 64: 0x0D}
# CPUID.01h:EDX bits that Linux lists under the same name and never clears.
EDX_FLAGS = {"fpu": 0, "tsc": 4, "cx8": 8, "cmov": 15, "mmx": 23, "fxsr": 24, "sse": 25, "sse2": 26}


def word(data, at):
    return int.from_bytes(data[at:at + 2], "little")


def kib(size_word):
    return (size_word & 0x7FFF) * 64 if size_word & 0x8000 else size_word


class LinuxCpu:
    """What Linux says of the CPU: /proc/cpuinfo by processor, and each
    CPU's topology and cache files."""

    def __init__(self, view):
        self.processors = []
        for line in view.cpuinfo:
            name, _, value = line.partition(":")
            name, value = name.strip(), value.strip()
            if name == "processor":
                self.processors.append({})
            if self.processors and name:
                self.processors[-1][name] = value
        self.files = {}
        for line in view.cpu_files:
            found = re.match(r"/sys/devices/system/cpu/cpu(\d+)/(.+?):(.*)$", line)
            if found:
                self.files.setdefault(int(found[1]), {})[found[2]] = found[3].strip()

    def caches(self, run, level, core_of=None):
        """The level's caches, each once: (type, KiB, ways), one for each set
        of CPUs sharing one; with core_of (CPU number: core), a cache of one
        CPU alone is its core's, one for the core's CPUs."""
        found = {}
        for files in self.files.values():
            for index in sorted({path.split("/")[1] for path in files if path.startswith("cache/index")}):
                entry = {name: files.get(f"cache/{index}/{name}")
                         for name in ("level", "type", "size", "ways_of_associativity", "shared_cpu_list")}
                if entry["level"] != str(level):
                    continue
                size = re.fullmatch(r"(\d+)K", entry["size"] or "")
                run.expect(size, f"Linux's {index} size {entry['size']!r} is not in KiB")
                shared = entry["shared_cpu_list"]
                if core_of and shared.isdigit():
                    shared = f"core {core_of[int(shared)]}"
                found[(entry["type"], shared)] = (entry["type"], int(size[1]), int(entry["ways_of_associativity"]))
        return list(found.values())


def linux_boot(run, case, firmware, name):
    """Linux on the case's machine after firmware; Linux's table, as a
    harness Table, and its view of the CPU."""
    kernel_image, initrd = linux_files(run)
    result = kernel.boot(run.work, run.image("OsBoot.efi"), kernel_image, initrd, {},
                         entry_point=case.entry_point, firmware=firmware, timeout=BOOT_TIMEOUT, name=name,
                         cpu=case.cpu, smp=case.smp)
    run.boots.append((name, result.boot))
    print(f"{name}: -cpu {case.cpu} -smp {case.smp}: {result.boot.seconds:.1f}s under "
          f"{result.boot.accel.upper()}", flush=True)
    run.expect(not result.boot.timed_out, f"the machine did not power off within {BOOT_TIMEOUT}s")
    run.expect(result.view.powered_off, "the init program did not finish its report")
    dump = result.view.dump()
    run.expect(dump is not None, "the init program printed no SMBIOS table")
    return linux_table(run, name, dump, result.boot), LinuxCpu(result.view)


def signature(eax):
    """Family, model and stepping from CPUID.01h:EAX, as Linux reckons them."""
    family = (eax >> 8) & 0xF
    if family == 0xF:
        family += (eax >> 20) & 0xFF
    model = (eax >> 4) & 0xF
    if family >= 6:
        model += ((eax >> 16) & 0xF) << 4
    return family, model, eax & 0xF


def firmware_cores(run, case, cpu):
    """The firmware's cores, as -smp sets them: CPU number: core, from the
    APIC IDs Linux lists, each core -smp's threads wide."""
    fields = dict(field.split("=") for field in case.smp.split(",")[1:])
    bits = (int(fields["threads"]) - 1).bit_length()
    core_of = {int(p["processor"]): int(p["apicid"]) >> bits for p in cpu.processors}
    run.equal(len(set(core_of.values())), int(fields["cores"]), f"cores of -smp {case.smp} in Linux's APIC IDs")
    return core_of


def expect_processor_record(run, p0, cpu, case):
    first = cpu.processors[0]
    run.equal(p0.string(p0.formatted[P_VERSION]), first["model name"], "the record's version against the model name")
    eax, edx = (int.from_bytes(p0.formatted[at:at + 4], "little") for at in (P_ID, P_ID + 4))
    run.equal(signature(eax), (int(first["cpu family"]), int(first["model"]), int(first["stepping"])),
              "family, model and stepping of the record's Processor ID")
    flags = set(first["flags"].split())
    for flag, bit in EDX_FLAGS.items():
        run.equal(bool(edx >> bit & 1), flag in flags, f"Processor ID EDX bit {bit} against Linux's flag {flag}")

    threads = len(cpu.processors)
    packages = {files["topology/physical_package_id"] for files in cpu.files.values()}
    run.equal(len(packages), 1, "packages Linux counts")
    cores = len({files["topology/core_id"] for files in cpu.files.values()})
    run.equal((int(first["cpu cores"]), int(first["siblings"])), (cores, threads),
              "cpuinfo's cores and siblings against the topology files")
    if case.threads_as_cores:
        # Linux 6.1 counts each thread a core here; later kernels (Debian
        # 13's 6.12) take leaf 0Bh's SMT level and count -smp's cores.
        smp_cores = len(set(firmware_cores(run, case, cpu).values()))
        run.expect(cores in (threads, smp_cores),
                   f"Linux's cores: {cores}, neither each thread one ({threads}) nor -smp's ({smp_cores})")
        cores = smp_cores
    formatted = p0.formatted
    run.equal((formatted[P_CORES], formatted[P_ENABLED], formatted[P_THREADS]), (cores, cores, threads),
              "the record's core count, cores enabled and thread count")
    run.equal((word(formatted, P_CORES2), word(formatted, P_ENABLED2), word(formatted, P_THREADS2)),
              (cores, cores, threads), "the record's core count 2, cores enabled 2 and thread count 2")
    wanted = (("lm" in flags) << 2 | (cores > 1) << 3 | (threads > cores) << 4 | ("nx" in flags) << 5
              | bool(flags & {"vmx", "svm"}) << 6)
    run.equal(word(formatted, P_CHARACTERISTICS), wanted, "the record's processor characteristics")


# Leaf 80000006h's associativity codes by the ways Linux gives them.
CODE_OF_WAYS = {1: 1, 2: 2, 4: 4, 8: 6, 16: 8, 32: 0xA, 48: 0xB, 64: 0xC, 96: 0xD, 128: 0xE}


def expect_cache_record(run, record, level, cpu, case):
    formatted = record.formatted
    if not case.caches_described:
        run.equal((word(formatted, 0x05) & 0x3E7, word(formatted, C_MAXIMUM), formatted[C_TYPE],
                   formatted[C_ASSOCIATIVITY]), (0x3E0 | (level - 1), 0, 0x02, 0x02),
                  f"L{level}'s configuration (level, enabled, location and mode unknown), size, type and "
                  "associativity where CPUID describes no cache")
        return
    caches = cpu.caches(run, level, firmware_cores(run, case, cpu) if case.threads_as_cores else None)
    run.expect(caches, f"Linux lists no level-{level} cache")
    kinds = {kind for kind, _, _ in caches}
    total = sum(size for _, size, _ in caches)
    ways = {ways for _, _, ways in caches}
    if level == 1 and case.l1_ways_as_codes:
        ways = {CODE_OF_WAYS.get(way, 0) for way in ways}
    run.equal((kib(word(formatted, C_MAXIMUM)), kib(word(formatted, C_INSTALLED))), (total, total),
              f"L{level}'s maximum and installed size in KiB against Linux's caches {caches}")
    kind = 0x05 if kinds == {"Unified"} else 0x01 if len(kinds) > 1 else {"Data": 0x04, "Instruction": 0x03}[kinds.pop()]
    run.equal(formatted[C_TYPE], kind, f"L{level}'s system cache type (Linux: {caches})")
    run.equal(formatted[C_ASSOCIATIVITY], ASSOCIATIVITY.get(ways.pop(), 0x01) if len(ways) == 1 else 0x01,
              f"L{level}'s associativity (Linux: {caches})")


def vm_firmware(run):
    if run.args.code:
        return ovmf.Firmware(run.args.code, run.args.vars, False)
    return flash_firmware(run, ovmf.PLAIN, vm=True)


def scenario_one_socket(run, case):
    table, cpu = linux_boot(run, case, vm_firmware(run), "vm")
    structures = list(table.structures.values())
    run.expect(cpu.processors and cpu.files, "the init program reported no CPU")
    processors = [s for s in structures if s.type == 4]
    run.equal([p.string(p.formatted[SOCKET]) for p in processors], ["P0"],
              "processor records in Linux's table: the driver's alone, the hypervisor's removed")
    p0 = processors[0]
    expect_processor_record(run, p0, cpu, case)
    # The VM flash takes the L3 image: a level-3 record wherever Linux lists
    # a level-3 cache, and none (link 0xFFFF) where it lists none.
    for level, link in ((1, P_L1), (2, P_L2), (3, P_L3)):
        if level == 3 and run.args.default_image:
            run.equal(word(p0.formatted, link), 0xFFFF, "P0's L3 handle from the default image")
            continue
        if level == 3 and not cpu.caches(run, 3):
            run.equal(word(p0.formatted, link), 0xFFFF, "P0's L3 handle where Linux lists no level-3 cache")
            continue
        record = table.structures.get(word(p0.formatted, link))
        run.expect(record is not None and record.type == 7, f"P0's L{level} handle names no cache record")
        run.equal(record.string(record.formatted[SOCKET]), f"L{level} CACHE", f"the L{level} record's designation")
        expect_cache_record(run, record, level, cpu, case)


def scenario_sockets(run, case):
    """More sockets than the block describes: the table Linux reads holds the
    hypervisor's processor records exactly as the firmware without the VM
    flash's files publishes them, and nothing of the driver's."""
    table, _ = linux_boot(run, case, vm_firmware(run), "vm")
    plain, _ = linux_boot(run, case, ovmf.PLAIN, "plain")
    ours, theirs = list(table.structures.values()), list(plain.structures.values())
    processors = [(s.formatted, s.strings) for s in ours if s.type == 4]
    run.expect(len(processors) > 1, f"the machine has {len(processors)} processor record(s), not one a socket")
    run.equal(processors, [(s.formatted, s.strings) for s in theirs if s.type == 4],
              "the processor records against the plain firmware's")
    run.equal([s for s in ours if s.type == 7], [s for s in theirs if s.type == 7], "cache records")


def scenario_linux(run, name):
    run.expect(name in CASES, f"no case {name}: {', '.join(sorted(CASES))}")
    case = CASES[name]
    (scenario_one_socket if case.sockets == 1 else scenario_sockets)(run, case)


SCENARIOS = {"linux": scenario_linux}


def options(parser):
    parser.add_argument("--code", help="the OVMF code image to boot instead of the VM flash")
    parser.add_argument("--vars", default=ovmf.PLAIN.vars, help="its variable store template")
    parser.add_argument("--default-image", action="store_true",
                        help="that OVMF's driver is the default image, not the L3 image")


if __name__ == "__main__":
    sys.exit(main(__doc__, SCENARIOS, options))
