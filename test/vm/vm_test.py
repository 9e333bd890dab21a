# SPDX-License-Identifier: BSD-2-Clause-Patent
"""VM tests: the VM flash (tools/flash --vm: the driver, the SMBIOS table
adapter and the CPUID processor information service) boots Linux on a QEMU
CPU model and topology, and the records Linux reads must agree with what
Linux itself says of the CPU in /proc/cpuinfo and /sys/devices/system/cpu.
With more than one socket the hypervisor's processor records must stay as a
plain OVMF publishes them.

    vm_test.py --build DIR --work DIR CASE

Exits 77 (skipped) when the package registry cannot be reached and the
cache holds no kernel.
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
import kernel  # noqa: E402
import ovmf  # noqa: E402

SKIPPED = 77
BOOT_TIMEOUT = 600


@dataclass(frozen=True)
class Case:
    cpu: str
    smp: str
    entry_point: str = "32"
    sockets: int = 1


CASES = {
    "skylake-client-1x2x2": Case("Skylake-Client", "4,sockets=1,cores=2,threads=2"),
    "epyc-1x2x1": Case("EPYC", "2,sockets=1,cores=2,threads=1", "64"),
    "qemu64-1": Case("qemu64", "1"),
    "qemu64-2-sockets": Case("qemu64", "2,sockets=2,cores=1,threads=1", sockets=2),
}

# Type 4 and type 7 fields, by offset in the formatted area.
SOCKET, P_ID, P_VERSION, P_L1, P_L2 = 0x04, 0x08, 0x10, 0x1A, 0x1C
P_CORES, P_ENABLED, P_THREADS, P_CHARACTERISTICS = 0x23, 0x24, 0x25, 0x26
P_CORES2, P_ENABLED2, P_THREADS2 = 0x2A, 0x2C, 0x2E
C_MAXIMUM, C_INSTALLED, C_TYPE, C_ASSOCIATIVITY = 0x07, 0x09, 0x11, 0x12
ASSOCIATIVITY = {1: 0x03, 2: 0x04, 4: 0x05, 8: 0x07, 12: 0x09, 16: 0x08, 20: 0x0E, 24: 0x0A, 32: 0x0B,
                 48: 0x0C, 64: 0x0D}
# CPUID.01h:EDX bits that Linux lists under the same name and never clears.
EDX_FLAGS = {"fpu": 0, "tsc": 4, "cx8": 8, "cmov": 15, "mmx": 23, "fxsr": 24, "sse": 25, "sse2": 26}
DMIDECODE_COMPLAINTS = ("<OUT OF SPEC>", "<BAD INDEX>", "Invalid entry length", "Wrong DMI structures",
                        "truncated", "<CORRUPTED>")


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


def equal(actual, expected, what):
    expect(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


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

    def caches(self, level):
        """The level's caches, each once: (type, KiB, ways) by the CPUs that
        share it."""
        found = {}
        for files in self.files.values():
            for index in sorted({path.split("/")[1] for path in files if path.startswith("cache/index")}):
                entry = {name: files.get(f"cache/{index}/{name}")
                         for name in ("level", "type", "size", "ways_of_associativity", "shared_cpu_list")}
                if entry["level"] != str(level):
                    continue
                size = re.fullmatch(r"(\d+)K", entry["size"] or "")
                expect(size, f"Linux's {index} size {entry['size']!r} is not in KiB")
                found[(entry["type"], entry["shared_cpu_list"])] = (entry["type"], int(size[1]),
                                                                   int(entry["ways_of_associativity"]))
        return list(found.values())


def vm_flash(work, build):
    image = os.path.join(work, "OVMF_CODE_4M.vm.fd")
    made = subprocess.run([os.path.join(SOURCE, "tools", "flash"), "--vm", "--out", image], capture_output=True,
                          text=True, env=dict(os.environ, BUILD_DIR=build))
    equal((made.returncode, made.stderr.strip()), (0, ""), "tools/flash --vm")
    return image


def linux_boot(work, build, case, firmware, name):
    kernel_image, initrd = kernel.prepare(os.path.join(build, "kernel-cache"))
    result = kernel.boot(work, os.path.join(build, "OsBoot.efi"), kernel_image, initrd, {},
                         entry_point=case.entry_point, firmware=firmware, timeout=BOOT_TIMEOUT, name=name,
                         cpu=case.cpu, smp=case.smp)
    print(f"{name}: -cpu {case.cpu} -smp {case.smp}: {result.boot.seconds:.1f}s under "
          f"{result.boot.accel.upper()}", flush=True)
    logs = f"(logs {result.boot.logs['serial']}, {result.boot.logs['debug']})"
    expect(not result.boot.timed_out, f"the machine did not power off within {BOOT_TIMEOUT}s {logs}")
    expect(result.view.powered_off, f"the init program did not finish its report {logs}")
    dump = result.view.dump()
    expect(dump is not None, f"the init program printed no SMBIOS table {logs}")
    path = os.path.join(work, f"{name}.smbios.dump")
    with open(path, "wb") as out:
        out.write(dump)
    return result, path, ovmf.structures(dump)


def expect_decodes_cleanly(path, table):
    decoded = subprocess.run(["dmidecode", "--from-dump", path], capture_output=True, text=True)
    equal((decoded.returncode, decoded.stderr.strip()), (0, ""), f"dmidecode --from-dump {path}")
    for complaint in DMIDECODE_COMPLAINTS:
        expect(complaint not in decoded.stdout, f"dmidecode reports {complaint!r} in {path}")
    counted = re.search(r"^(\d+) structures occupying", decoded.stdout, re.M)
    blocks = len(re.findall(r"^Handle 0x", decoded.stdout, re.M))
    equal(int(counted[1]) if counted else blocks, len(table), "dmidecode's structure count against the table's")
    return decoded.stdout


def signature(eax):
    """Family, model and stepping from CPUID.01h:EAX, as Linux reckons them."""
    family = (eax >> 8) & 0xF
    if family == 0xF:
        family += (eax >> 20) & 0xFF
    model = (eax >> 4) & 0xF
    if family >= 6:
        model += ((eax >> 16) & 0xF) << 4
    return family, model, eax & 0xF


def expect_processor_record(p0, cpu):
    first = cpu.processors[0]
    equal(p0.string(p0.formatted[P_VERSION]), first["model name"], "the record's version against the model name")
    eax, edx = (int.from_bytes(p0.formatted[at:at + 4], "little") for at in (P_ID, P_ID + 4))
    equal(signature(eax), (int(first["cpu family"]), int(first["model"]), int(first["stepping"])),
          "family, model and stepping of the record's Processor ID")
    flags = set(first["flags"].split())
    for flag, bit in EDX_FLAGS.items():
        equal(bool(edx >> bit & 1), flag in flags, f"Processor ID EDX bit {bit} against Linux's flag {flag}")

    threads = len(cpu.processors)
    packages = {files["topology/physical_package_id"] for files in cpu.files.values()}
    equal(len(packages), 1, "packages Linux counts")
    cores = len({files["topology/core_id"] for files in cpu.files.values()})
    equal((int(first["cpu cores"]), int(first["siblings"])), (cores, threads),
          "cpuinfo's cores and siblings against the topology files")
    formatted = p0.formatted
    equal((formatted[P_CORES], formatted[P_ENABLED], formatted[P_THREADS]), (cores, cores, threads),
          "the record's core count, cores enabled and thread count")
    equal((word(formatted, P_CORES2), word(formatted, P_ENABLED2), word(formatted, P_THREADS2)),
          (cores, cores, threads), "the record's core count 2, cores enabled 2 and thread count 2")
    characteristics = word(formatted, P_CHARACTERISTICS)
    wanted = (("lm" in flags) << 2 | (cores > 1) << 3 | (threads > cores) << 4 | ("nx" in flags) << 5
              | bool(flags & {"vmx", "svm"}) << 6)
    equal(characteristics, wanted, "the record's processor characteristics")


def expect_cache_record(record, level, cpu):
    caches = cpu.caches(level)
    expect(caches, f"Linux lists no level-{level} cache")
    kinds = {kind for kind, _, _ in caches}
    total = sum(size for _, size, _ in caches)
    ways = {ways for _, _, ways in caches}
    formatted = record.formatted
    equal((kib(word(formatted, C_MAXIMUM)), kib(word(formatted, C_INSTALLED))), (total, total),
          f"L{level}'s maximum and installed size in KiB against Linux's caches {caches}")
    equal(formatted[C_TYPE], 0x05 if kinds == {"Unified"} else 0x01 if len(kinds) > 1 else
          {"Data": 0x04, "Instruction": 0x03}[kinds.pop()], f"L{level}'s system cache type (Linux: {caches})")
    equal(formatted[C_ASSOCIATIVITY], ASSOCIATIVITY.get(ways.pop(), 0x01) if len(ways) == 1 else 0x01,
          f"L{level}'s associativity (Linux: {caches})")


def scenario_one_socket(work, build, case):
    result, path, table = linux_boot(work, build, case, ovmf.with_code(ovmf.PLAIN, vm_flash(work, build)), "vm")
    cpu = LinuxCpu(result.view)
    expect(cpu.processors and cpu.files, "the init program reported no CPU")
    processors = [s for s in table if s.type == 4]
    equal([p.string(p.formatted[SOCKET]) for p in processors], ["P0"],
          "processor records in Linux's table: the driver's alone, the hypervisor's removed")
    p0 = processors[0]
    expect_processor_record(p0, cpu)
    by_handle = {s.handle: s for s in table}
    for level, link in ((1, P_L1), (2, P_L2)):
        record = by_handle.get(word(p0.formatted, link))
        expect(record is not None and record.type == 7, f"P0's L{level} handle names no cache record")
        equal(record.string(record.formatted[SOCKET]), f"L{level} CACHE", f"the L{level} record's designation")
        expect_cache_record(record, level, cpu)
    expect_decodes_cleanly(path, table)


def scenario_sockets(work, build, case):
    """More sockets than the block describes: the table Linux reads holds the
    hypervisor's processor records exactly as the firmware without the VM
    flash's files publishes them, and nothing of the driver's."""
    _, path, table = linux_boot(work, build, case, ovmf.with_code(ovmf.PLAIN, vm_flash(work, build)), "vm")
    _, _, plain = linux_boot(work, build, case, ovmf.PLAIN, "plain")
    processors = [(s.formatted, s.strings) for s in table if s.type == 4]
    expect(len(processors) > 1, f"the machine has {len(processors)} processor record(s), not one a socket")
    equal(processors, [(s.formatted, s.strings) for s in plain if s.type == 4],
          "the processor records against the plain firmware's")
    equal([s for s in table if s.type == 7], [s for s in plain if s.type == 7], "cache records")
    expect_decodes_cleanly(path, table)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    case = CASES[args.case]
    scenario = scenario_one_socket if case.sockets == 1 else scenario_sockets
    try:
        scenario(work, build, case)
    except kernel.Unreachable as why:
        print(f"skipped: the package registry cannot be reached and the cache holds no kernel ({why})", flush=True)
        return SKIPPED
    except Failed as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
