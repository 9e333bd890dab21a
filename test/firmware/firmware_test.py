# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tests: the driver in OVMF under QEMU, read back from the firmware's
own SMBIOS table as dmidecode decodes it.

    firmware_test.py --build DIR --work DIR block CASE
    firmware_test.py --build DIR --work DIR shell-load
    firmware_test.py --build DIR --work DIR driver-option
    firmware_test.py --build DIR --work DIR capture
    firmware_test.py --build DIR --work DIR faults
    firmware_test.py --build DIR --work DIR secure-boot signed|unsigned
    firmware_test.py --build DIR --work DIR flash platform|no-platform|secure-boot|smbios3|file-forms
    firmware_test.py --build DIR --work DIR kit disk|flash|flash-smbios3
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
sys.path.insert(0, os.path.join(SOURCE, "test", "lib"))
import field_table  # noqa: E402
import ovmf  # noqa: E402
import pi_firmware as pi  # noqa: E402

# From test/platform/ExampleProcessor.cpp and TestPlatform.h.
EXAMPLE_VERSION = "Example 8-Core Processor @ 3.20GHz"
FULL_VERSION_AREA = "Example processor whose version text fills every byte of its 77-byte area ##!"
VENDORS = {"AuthenticAMD", "GenuineIntel", "HygonGenuine", "CentaurHauls", "  Shanghai  "}

# What dmidecode prints when a structure's bytes do not hold together.
BROKEN = ("<BAD INDEX>", "Invalid entry length", "DMI table is broken", "Wrong DMI structures", "<TRUNCATED>")

BOOT_TIMEOUT = 60


class Failed(Exception):
    pass


class Run:
    """One scenario's boots; every failure names the logs to read."""

    def __init__(self, build, work):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        os.makedirs(self.work, exist_ok=True)
        self.boots = []

    def image(self, name):
        return os.path.join(self.build, name)

    def boot(self, name, disk, vars_path, firmware=ovmf.PLAIN, answers=None, machine=ovmf.DEFAULT_MACHINE):
        result = ovmf.boot(disk, vars_path, self.work, firmware=firmware, timeout=BOOT_TIMEOUT,
                           answers=answers, name=name, machine=machine)
        self.boots.append((name, result))
        print(f"{name}: {result.seconds:.1f}s under {result.accel.upper()}", flush=True)
        self.expect(not result.timed_out, f"{name}: the machine did not shut down within {BOOT_TIMEOUT}s")
        return result

    def table(self, result):
        dump = ovmf.smbios_dump(result.debug)
        self.expect(dump is not None, "the boot runner wrote no complete SMBIOS dump")
        path = os.path.join(self.work, f"{self.boots[-1][0]}.smbios.dump")
        with open(path, "wb") as out:
            out.write(dump)
        return Table(path, dump, result)

    def expect(self, condition, message):
        if not condition:
            raise Failed(message)

    def equal(self, actual, expected, what):
        self.expect(actual == expected, f"{what}: {actual!r}, expected {expected!r}")

    def report(self, error):
        print(f"FAILED: {error}", file=sys.stderr)
        for name, result in self.boots:
            print(f"  {name}: logs {result.logs['serial']} and {result.logs['debug']}", file=sys.stderr)
            if result.stderr.strip():
                print("  qemu: " + result.stderr.strip().replace("\n", "\n  qemu: "), file=sys.stderr)
            for line in result.debug.splitlines():
                if not line.startswith(("entry ", "table ")):
                    print(f"  | {line}", file=sys.stderr)


class Table:
    """The firmware's table: dmidecode's decoding, the raw structures, and the
    platform's log of the calls that built it."""

    def __init__(self, path, dump, boot):
        self.path = path
        self.raw = dump
        self.text = ovmf.dmidecode(path)
        self.structures = {s.handle: s for s in ovmf.structures(dump)}
        self.boot = boot
        self.blocks = []
        for chunk in self.text.split("\n\n"):
            head = re.match(r"Handle 0x([0-9A-F]{4}), DMI type (\d+), (\d+) bytes", chunk)
            if head:
                fields = dict(re.findall(r"^\t([^\t:]+): (.*)$", chunk, re.M))
                self.blocks.append(Block(int(head[1], 16), int(head[2]), fields, chunk))

    def find(self, kind, socket):
        return [b for b in self.blocks if b.type == kind and b.fields.get("Socket Designation") == socket]

    def by_handle(self, text):
        handle = int(text, 16)
        return next((b for b in self.blocks if b.handle == handle), None)


class Block:
    def __init__(self, handle, kind, fields, text):
        self.handle, self.type, self.fields, self.text = handle, kind, fields, text


def cpu_vendor(run, boot):
    """The vendor string as the CPU reports it to the boot runner: leaf
    0x80000000's registers, or leaf 0's when those hold no vendor."""
    leaves = dict(re.findall(r"^boot: cpuid ([0-9a-f]{8}) vendor ([0-9a-f]{24})$", boot.debug, re.M))
    run.expect("80000000" in leaves and "00000000" in leaves, "the boot runner reported no CPUID vendor")
    extended = bytes.fromhex(leaves["80000000"])
    vendor = extended if b"\0" not in extended else bytes.fromhex(leaves["00000000"])
    return vendor.decode("latin-1")


def expect_decodes_cleanly(run, table, out_of_spec_allowed=()):
    for complaint in BROKEN:
        run.expect(complaint not in table.text, f"dmidecode reports {complaint!r} in {table.path}")
    for block in table.blocks:
        if "<OUT OF SPEC>" in block.text:
            run.expect(block.handle in out_of_spec_allowed,
                       f"dmidecode reports <OUT OF SPEC> in structure {block.handle:#06x}:\n{block.text}")
    # A 64-bit entry point states no structure count: then every structure
    # must have been decoded.
    counted = re.search(r"^(\d+) structures occupying", table.text, re.M)
    run.equal(int(counted[1]) if counted else len(table.blocks), len(table.structures),
              "dmidecode's structure count against the table's")
    complaints = table.boot.debug_lines("platform: AddRecord")
    run.expect(not [c for c in complaints if "rejected" in c or "differs" in c],
               f"the platform refused a record: {complaints}")


def expect_published(run, table, version=EXAMPLE_VERSION):
    """The driver's three records, as dmidecode decodes the firmware's table.
    Returns the processor record and both cache records."""
    processors = table.find(4, "P0")
    run.equal(len(processors), 1, "processor records with socket P0")
    p0 = processors[0].fields

    vendor = cpu_vendor(run, table.boot)
    run.expect(vendor in VENDORS, f"the CPU reports an unexpected vendor {vendor!r}")
    run.equal(p0.get("Manufacturer"), vendor, "P0 Manufacturer")
    run.equal(p0.get("Version"), version or "Not Specified", "P0 Version")
    for name, value in [("Type", "Central Processor"), ("Family", "Zen"), ("ID", "10 0F A2 00 FF FB 8B 17"),
                        ("Voltage", "1.1 V"), ("External Clock", "100 MHz"), ("Max Speed", "3200 MHz"),
                        ("Current Speed", "3200 MHz"), ("Status", "Populated, Enabled"),
                        ("Upgrade", "Socket AM4"), ("Core Count", "8"), ("Core Enabled", "8"),
                        ("Thread Count", "16"), ("L3 Cache Handle", "Not Provided")]:
        run.equal(p0.get(name), value, f"P0 {name}")

    caches = []
    for level, link in (("L1 CACHE", "L1 Cache Handle"), ("L2 CACHE", "L2 Cache Handle")):
        run.expect(re.fullmatch(r"0x[0-9A-F]{4}", p0.get(link, "")), f"P0 {link} names no record: {p0.get(link)}")
        cache = table.by_handle(p0[link])
        run.expect(cache is not None, f"P0 {link} {p0[link]} names no record in the table")
        run.equal((cache.type, cache.fields.get("Socket Designation")), (7, level), f"the record P0's {link} names")
        run.equal(table.structures[cache.handle].size, 29, f"{level} record length")
        caches.append(cache)

    record = table.structures[processors[0].handle]
    run.equal(record.size, 66 + len(version) if version else 65, "P0 record length")
    run.equal(len(table.find(7, "L1 CACHE")) + len(table.find(7, "L2 CACHE")), 2, "cache records of the driver")

    # The cache records reach the table first, under the handles the
    # processor record names.
    adds = [re.sub(r": Success$", "", line) for line in table.boot.debug_lines("platform: AddRecord")]
    run.equal(adds, [f"platform: AddRecordWithHandle type 7 length 29 handle {caches[0].handle:#06x}",
                     f"platform: AddRecordWithHandle type 7 length 29 handle {caches[1].handle:#06x}",
                     f"platform: AddRecord type 4 length {record.size} handle {record.handle:#06x}"],
              "the adds the platform saw")
    return processors[0], caches[0], caches[1]


def expect_block_in_runtime_memory(run, boot):
    """The buffer the driver handed the platform for the block lies, once the
    driver is done, in memory that the firmware's map types runtime-services
    data, so it outlives boot services."""
    buffers = re.findall(r"^platform: GetInfo .*: Success, buffer 0x([0-9a-f]{16})$", boot.debug, re.M)
    run.equal(len(buffers), 1, "GetInfo calls that filled a buffer")
    address = int(buffers[0], 16)
    ranges = [(int(start, 16), int(start, 16) + 4096 * int(pages)) for start, pages in
              re.findall(r"^boot: runtime-services data 0x([0-9a-f]{16}) pages (\d+)$", boot.debug, re.M)]
    run.expect(any(start <= address < end for start, end in ranges),
               f"the block at {address:#x} is not in runtime-services data {[(hex(a), hex(b)) for a, b in ranges]}")


def expect_nothing_published(run, table):
    run.equal(table.find(4, "P0"), [], "processor records with socket P0")
    run.equal(table.find(7, "L1 CACHE") + table.find(7, "L2 CACHE"), [], "cache records of the driver")
    run.equal(table.boot.debug_lines("platform: AddRecord") + table.boot.debug_lines("platform: Reserve"), [],
              "table service calls")


def boot_runner_disk(run, name, platform, driver, runner=None):
    return ovmf.make_disk(os.path.join(run.work, name), {"Platform.efi": platform, "ProcessorSmbiosDxe.efi": driver},
                          runner=runner or run.image("BootRunner.efi"))


def fresh_vars(run, firmware, name):
    path = os.path.join(run.work, f"{name}.vars.fd")
    ovmf.fresh_vars(firmware, path)
    return path


# Each block the platform can serve, and what must come of it.
def block_example(run, table):
    expect_decodes_cleanly(run, table)
    _, l1, l2 = expect_published(run, table)
    for cache, size, ecc in ((l1, "512 kB", "Parity"), (l2, "4 MB", "Single-bit ECC")):
        run.equal((cache.fields.get("Installed Size"), cache.fields.get("Error Correction Type")), (size, ecc),
                  f"{cache.fields['Socket Designation']} size and error correction")


def block_empty_version(run, table):
    expect_decodes_cleanly(run, table)
    p0, _, _ = expect_published(run, table, version="")
    run.equal(table.structures[p0.handle].formatted[0x10], 0, "Processor Version string number")


def block_version_without_nul(run, table):
    expect_decodes_cleanly(run, table)
    expect_published(run, table, version=FULL_VERSION_AREA[:76])


def block_short(run, table):
    expect_decodes_cleanly(run, table)
    expect_nothing_published(run, table)
    run.expect(any(line.startswith("platform: GetInfo selector 4 size 0 -> 100")
                   for line in table.boot.debug_lines("platform: GetInfo")),
               "the driver never asked the platform for the short block")


def block_zeroed_l2(run, table):
    l2_handles = []
    processors = table.find(4, "P0")
    if processors and re.fullmatch(r"0x[0-9A-F]{4}", processors[0].fields.get("L2 Cache Handle", "")):
        l2_handles.append(int(processors[0].fields["L2 Cache Handle"], 16))
    # Zero is out of range for the enumerated fields; dmidecode says so of the
    # level-2 record and of nothing else.
    expect_decodes_cleanly(run, table, out_of_spec_allowed=l2_handles)
    _, l1, l2 = expect_published(run, table)
    run.equal(table.structures[l2.handle].formatted[0x05:0x13], bytes(14), "L2 CACHE fields 0x05-0x12")
    run.equal(l1.fields.get("Installed Size"), "512 kB", "L1 CACHE Installed Size")


BLOCKS = {
    "Example": ("TestPlatform.efi", block_example),
    "EmptyVersion": ("TestPlatformEmptyVersion.efi", block_empty_version),
    "VersionWithoutNul": ("TestPlatformVersionWithoutNul.efi", block_version_without_nul),
    "ShortBlock": ("TestPlatformShortBlock.efi", block_short),
    "ZeroedL2": ("TestPlatformZeroedL2.efi", block_zeroed_l2),
}


def scenario_block(run, case):
    platform, check = BLOCKS[case]
    disk = boot_runner_disk(run, "disk", run.image(platform), run.image("ProcessorSmbiosDxe.efi"))
    result = run.boot(case, disk, fresh_vars(run, ovmf.PLAIN, case))
    run.expect("boot: start \\ProcessorSmbiosDxe.efi: Success" in result.debug, "the driver did not start")
    expect_block_in_runtime_memory(run, result)
    check(run, run.table(result))


def smbiosview_structures(serial, kind):
    """The structures the shell's smbiosview -t KIND showed, each as a dict of
    its "Name: value" lines plus its handle."""
    shown = []
    for chunk in serial.split("=" * 57):
        head = re.search(rf"^Type={kind}, Handle=0x([0-9A-F]+)$", chunk, re.M)
        if head:
            fields = dict(re.findall(r"^([A-Za-z0-9 ]+): *(.*)$", chunk, re.M))
            fields["handle"] = int(head[1], 16)
            shown.append(fields)
    return shown


def scenario_shell_load(run):
    """Loaded by hand in the shell, as a firmware engineer tries a driver: both
    load, and the shell's own smbiosview finds the records as dmidecode does."""
    disk = ovmf.shell_disk(os.path.join(run.work, "disk"), run.image("TestPlatform.efi"),
                           run.image("ProcessorSmbiosDxe.efi"), run.image("BootRunner.efi"),
                           commands=("smbiosview -t 4", "smbiosview -t 7"))
    result = run.boot("shell", disk, fresh_vars(run, ovmf.PLAIN, "shell"), answers=ovmf.SHELL_COUNTDOWN)
    for image in ("Platform.efi", "ProcessorSmbiosDxe.efi"):
        run.expect(re.search(rf"^Image 'fs0:\\deploy\\{re.escape(image)}' loaded at [0-9A-F]+ - Success$",
                             result.serial, re.M), f"the shell's load did not load {image}")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    p0, l1, l2 = expect_published(run, table)

    processors = [s for s in smbiosview_structures(result.serial, 4) if s.get("SocketDesignation") == "P0"]
    run.equal(len(processors), 1, "smbiosview's processor records with socket P0")
    shown = processors[0]
    run.equal((shown["handle"], shown.get("ProcessorManufacturer"), shown.get("ProcessorVersion")),
              (p0.handle, p0.fields["Manufacturer"], EXAMPLE_VERSION), "smbiosview's P0")
    run.equal((int(shown.get("L1CacheHandle", "0"), 16), int(shown.get("L2CacheHandle", "0"), 16),
               shown.get("L3CacheHandle")), (l1.handle, l2.handle, "0xFFFF"), "smbiosview's P0 cache handles")
    caches = {s.get("SocketDesignation"): s["handle"] for s in smbiosview_structures(result.serial, 7)}
    run.equal((caches.get("L1 CACHE"), caches.get("L2 CACHE")), (l1.handle, l2.handle),
              "smbiosview's cache records")


# The capture app run as a platform engineer runs it, each run followed by the
# status the shell keeps of it: first with no processor information service
# and with no FILE, then with the platform loaded, into the root and into a
# folder that does not exist.
STARTUP_CAPTURE = r"""@echo -off
fs0:
tools\ProcessorInfoDump.efi nothing.bin
echo "capture-status no-service %lasterror%"
tools\ProcessorInfoDump.efi
echo "capture-status usage %lasterror%"
load fs0:\deploy\Platform.efi
tools\ProcessorInfoDump.efi block.bin
echo "capture-status capture %lasterror%"
tools\ProcessorInfoDump.efi \missing\block.bin
echo "capture-status unopenable %lasterror%"
reset -s
"""


def preview_records(run, block):
    """What tools/preview prints for a block file, without the lines that name
    the files it read."""
    shown = subprocess.run([os.path.join(SOURCE, "tools", "preview"), block], capture_output=True, text=True,
                           env=dict(os.environ, PREVIEW_BUILD_DIR=run.build))
    run.equal(shown.returncode, 0, f"tools/preview's exit status on {block} ({shown.stderr.strip()})")
    return [line for line in shown.stdout.splitlines() if not line.startswith(("Block: ", "Reading SMBIOS/DMI"))]


def scenario_capture(run):
    """ProcessorInfoDump.efi in the shell: the file it writes on the disk is the
    block the platform served, byte for byte, in place of an older file, and
    previews as the Example block's file does; its errors show in %lasterror%."""
    folder = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "deploy/Platform.efi": run.image("TestPlatform.efi"),
        "tools/ProcessorInfoDump.efi": run.image("ProcessorInfoDump.efi")})
    with open(os.path.join(folder, "startup.nsh"), "w", newline="\r\n") as script:
        script.write(STARTUP_CAPTURE)
    # An older, longer capture, which the new one must replace whole.
    with open(os.path.join(folder, "block.bin"), "wb") as stale:
        stale.write(b"\xEE" * 4096)
    disk = ovmf.fat_image(os.path.join(run.work, "disk.img"), folder)
    result = run.boot("capture", disk, fresh_vars(run, ovmf.PLAIN, "capture"), answers=ovmf.SHELL_COUNTDOWN)

    # The shell keeps an application's status without its error bit.
    statuses = dict(re.findall(r"^capture-status (\S+) (\S+)$", result.serial, re.M))
    for case, status, message in (
            ("no-service", "0xE", "ProcessorInfoDump: no processor information service: status 0x800000000000000E"),
            ("usage", "0x2", "usage: ProcessorInfoDump.efi FILE"),
            ("capture", "0x0", "ProcessorInfoDump: size query 151 bytes, status 0x8000000000000005; "
                               "block call status 0x0, filled our buffer; 151 bytes\n"),
            ("unopenable", "0xE", "ProcessorInfoDump: cannot open FILE for writing: status 0x800000000000000E")):
        run.equal(statuses.get(case), status, f"%lasterror% of the {case} run")
        run.expect(message in result.serial, f"the {case} run did not print {message!r}")

    captured = os.path.join(run.work, "captured.bin")
    run.expect(ovmf.fat_read(disk, "block.bin", captured), "the capture wrote no block.bin on the disk")
    run.expect(not ovmf.fat_read(disk, "nothing.bin", os.path.join(run.work, "nothing.bin")),
               "a failed capture left a file on the disk")
    example = run.image("ExampleBlock.bin")
    with open(captured, "rb") as got, open(example, "rb") as served:
        run.equal(got.read(), served.read(), "the captured block against the block the platform serves")
    replayed, expected = preview_records(run, captured), preview_records(run, example)
    run.expect(replayed == expected, "tools/preview of the capture differs from the Example block's:\n" +
               "\n".join(difflib.unified_diff(expected, replayed, "ExampleBlock.bin", "captured.bin", lineterm="")))


# The fault schedule: the shipped image loaded once per case, each case one
# behaviour of the processor information service (see PLATFORM_INFO_BEHAVIOUR
# in test/platform/TestPlatform.h) crossed with the driver's n-th pool
# allocation failing (0: none; 5: past the driver's four).
FAULT_BEHAVIOURS = ("Normal", "SizeQueryFails", "SizeZero", "SecondCallFails", "ShortSize", "OwnBlock", "NullBlock",
                    "InteriorBlock", "FirstCallPointer")
FAILING_ALLOCATIONS = range(6)
RUNTIME_DATA, BOOT_DATA = 6, 4
EXAMPLE_SIZE, SHORT_SIZE = 151, 100
# What each behaviour hands the driver: the length the size query reports
# (None: no usable length), and whether records come from the driver's own
# buffer, from the service's block, or not at all.
FAULT_RULES = {
    "Normal": (EXAMPLE_SIZE, "driver"),
    "SizeQueryFails": (None, None),
    "SizeZero": (None, None),
    "SecondCallFails": (EXAMPLE_SIZE, None),
    "ShortSize": (SHORT_SIZE, None),
    "OwnBlock": (EXAMPLE_SIZE, "service"),
    "NullBlock": (EXAMPLE_SIZE, None),
    # 8 bytes into the driver's buffer: the 143 bytes to its end hold all
    # the driver reads.
    "InteriorBlock": (EXAMPLE_SIZE, "driver"),
    # The size query's pointer gives way to the driver's allocation.
    "FirstCallPointer": (EXAMPLE_SIZE, "driver"),
}
# The record buffers in allocation order (2, 3, 4) and the records added when
# the n-th allocation fails: the level-1 and level-2 cache records, then the
# processor record.
RECORD_BUFFERS = (100, 29, 29)
RECORD_ORDER = ((7, 29), (7, 29), (4, 100))
RECORDS_ADDED = {1: 0, 2: 0, 3: 0, 4: 1}


def fault_cases(debug):
    """The runner's report of each case, by (behaviour, failing allocation),
    and ("Normal", 0, "exhausted") for the case without free handles."""
    cases = {}
    current = None
    for line in debug.splitlines():
        if begin := re.fullmatch(r"case begin (\w+) fail (\d+)( exhausted)?", line):
            current = {"allocations": [], "records": [], "other": [], "ended": False}
            cases[(begin[1], int(begin[2])) + (("exhausted",) if begin[3] else ())] = current
        elif current is None or not line.startswith("case "):
            continue
        elif status := re.fullmatch(r"case status (.*)", line):
            current["status"] = status[1]
        elif allocation := re.fullmatch(r"case allocation type (\d+) size (\d+): ([^,]*)(?:, (freed|kept))?", line):
            current["allocations"].append((int(allocation[1]), int(allocation[2]), allocation[4] or allocation[3]))
        elif record := re.fullmatch(r"case record type (\d+) length (\d+) handle 0x(\w+): (.*) bytes (\w*)", line):
            current["records"].append((int(record[1]), int(record[2]), int(record[3], 16), record[4],
                                       bytes.fromhex(record[5])))
        elif counts := re.fullmatch(r"case allocations (\d+), service block frees (\d+), stray frees (\d+), "
                                    r"GetInfo calls (\d+), unused reservations (\d+)", line):
            (current["calls"], current["service_frees"], current["stray_frees"], current["get_info_calls"],
             current["unused_reservations"]) = map(int, counts.groups())
        elif exhausted := re.fullmatch(r"case exhausted (\d+) handles; structures (\d+) before, (\d+) after", line):
            current["exhausted"], current["before"], current["after"] = map(int, exhausted.groups())
        elif pointers := re.fullmatch(r"case pointers into released memory (\d+), to the service's block (\d+)", line):
            current["pointers_to_released"], current["pointers_to_service_block"] = map(int, pointers.groups())
        elif line == "case end":
            current["ended"] = True
        else:
            current["other"].append(line)
    return cases


def fault_expectation(behaviour, failing):
    """What the driver must leave: its allocations as (type, size, freed/kept
    or the failure), and how many records it adds. None for the allocations
    where any sequence will do as long as nothing is kept."""
    size, source = FAULT_RULES[behaviour]
    if size is None:
        return None, 0
    if failing == 1:
        return [(RUNTIME_DATA, size, "Out of Resources")], 0
    if source is None:
        return [(RUNTIME_DATA, size, "freed")], 0
    allocations = [(RUNTIME_DATA, size, "kept" if source == "driver" else "freed")]
    for number, record_size in enumerate(RECORD_BUFFERS, start=2):
        allocations.append((BOOT_DATA, record_size, "Out of Resources" if number == failing else "freed"))
        if number == failing:
            break
    return allocations, RECORDS_ADDED.get(failing, len(RECORD_ORDER))


def fault_problems(case, report, reference):
    behaviour, failing = case
    problems = []
    if not report["ended"] or report["other"]:
        return [f"did not run to its end: {report['other']}"]
    if report.get("status") != "Success":
        problems.append(f"entry point status {report.get('status')}, expected Success")
    if report.get("service_frees") or report.get("stray_frees"):
        problems.append(f"freed the service's block {report['service_frees']} times, "
                        f"memory it did not allocate {report['stray_frees']} times")
    if report.get("calls") != len(report["allocations"]):
        problems.append(f"{report.get('calls')} allocations, more than the platform keeps")
    if report.get("unused_reservations"):
        problems.append(f"{report['unused_reservations']} handles reserved for records never added")
    # The driver keeps the service's block only when records come from it.
    service_block = int(FAULT_RULES[behaviour][1] == "service" and failing != 1)
    if report.get("pointers_to_released") != 0:
        problems.append(f"the driver's image holds {report.get('pointers_to_released')} pointers into released memory")
    if report.get("pointers_to_service_block") != service_block:
        problems.append(f"the driver's image holds {report.get('pointers_to_service_block')} pointers to the "
                        f"service's block, expected {service_block}")
    allocations, added = fault_expectation(behaviour, failing)
    # The size query, then the block call unless the buffer for it could not
    # be had; a service without a length leaves the driver free to stop.
    get_info_calls = {1} if failing == 1 else {2}
    if allocations is None:
        get_info_calls = {1, 2}
    if report.get("get_info_calls") not in get_info_calls:
        problems.append(f"{report.get('get_info_calls')} GetInfo calls, expected {sorted(get_info_calls)}")
    if allocations is None:
        kept = [a for a in report["allocations"] if a[2] == "kept"]
        if kept:
            problems.append(f"allocations left behind: {kept}")
    elif report["allocations"] != allocations:
        problems.append(f"allocations {report['allocations']}, expected {allocations}")
    records = report["records"]
    if [r[:2] for r in records] != list(RECORD_ORDER[:added]):
        problems.append(f"records added {[r[:2] for r in records]}, expected {list(RECORD_ORDER[:added])}")
    # From the driver's buffer or from the service's block, the records are
    # those of the Example block without faults, byte for byte.
    elif [r[4] for r in records] != [r[4] for r in reference[:added]]:
        problems.append("record bytes differ from those without faults")
    if any(r[3] != "Success" for r in records):
        problems.append(f"the table refused records: {[r[3] for r in records]}")
    return problems


def exhaustion_problems(report):
    """With every free handle held by the platform, the driver runs as without
    faults, but ReserveHandle gives it 0xFFFF, which AddRecordWithHandle
    refuses, and AddRecord finds no handle: all three records are refused,
    none names a handle, and the table is as it was."""
    if not report["ended"] or report["other"]:
        return [f"did not run to its end: {report['other']}"]
    problems = []
    if report.get("status") != "Success":
        problems.append(f"entry point status {report.get('status')}, expected Success")
    allocations, _ = fault_expectation("Normal", 0)
    if report["allocations"] != allocations:
        problems.append(f"allocations {report['allocations']}, expected {allocations}")
    if not report.get("exhausted"):
        problems.append("the platform found no handle to hold")
    if report.get("unused_reservations"):
        problems.append(f"{report['unused_reservations']} handles reserved for the driver")
    if report.get("before") != report.get("after"):
        problems.append(f"{report.get('before')} structures before, {report.get('after')} after")
    refused = [(kind, length, handle, status) for kind, length, handle, status, _ in report["records"]]
    expected = [(7, 29, 0xFFFF, "Invalid Parameter"), (7, 29, 0xFFFF, "Invalid Parameter"),
                (4, RECORD_ORDER[2][1], 0xFFFF, "Out of Resources")]
    if refused != expected:
        problems.append(f"records {refused}, expected {expected}")
    elif report["records"][2][4][0x1A:0x20] != b"\xFF" * 6:
        problems.append(f"the processor record links {report['records'][2][4][0x1A:0x20].hex(' ')}")
    return problems


def scenario_faults(run):
    """The shipped image under every behaviour of the processor information
    service and every failing allocation, all cases in one boot."""
    disk = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "Platform.efi": run.image("TestPlatform.efi"), "ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")},
        runner=run.image("FaultRunner.efi"))
    result = run.boot("faults", disk, fresh_vars(run, ovmf.PLAIN, "faults"))
    run.expect("boot: fault schedule done" in result.debug, "the fault runner did not finish its schedule")
    cases = fault_cases(result.debug)
    exhausted = cases.pop(("Normal", 0, "exhausted"), None)
    run.expect(exhausted is not None, "the runner ran no case without free handles")
    expected = [(behaviour, failing) for behaviour in FAULT_BEHAVIOURS for failing in FAILING_ALLOCATIONS]
    run.equal(sorted(cases), sorted(expected), "the cases the runner ran")

    # The case without faults is the reference: three records, the processor
    # record linking both cache records.
    reference = cases[("Normal", 0)]["records"]
    run.equal([r[:2] for r in reference], list(RECORD_ORDER), "records without faults")
    links = reference[2][4][0x1A:0x1E]
    run.equal((int.from_bytes(links[:2], "little"), int.from_bytes(links[2:], "little")),
              (reference[0][2], reference[1][2]), "the processor record's L1 and L2 links")

    failures = [f"no free handles: {problem}" for problem in exhaustion_problems(exhausted)]
    for case in expected:
        failures += [f"{case[0]} fail {case[1]}: {problem}" for problem in fault_problems(case, cases[case], reference)]
    print(f"{len(expected)} cases, {len(expected) - len({f.split(':')[0] for f in failures})} as expected")
    run.expect(not failures, "fault cases not as expected:\n  " + "\n  ".join(failures))


STARTUP_REGISTER = r"""fs0:
bcfg driver add 0 fs0:\deploy\TestPlatform.efi "Test platform"
bcfg driver add 1 fs0:\deploy\ProcessorSmbiosDxe.efi "Processor SMBIOS records"
bcfg driver dump
reset -s
"""


def scenario_driver_option(run):
    """Registered as Driver#### load options in one boot, the platform and the
    driver are loaded by the boot manager in the next, before any boot option."""
    disk = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "deploy/TestPlatform.efi": run.image("TestPlatform.efi"),
        "deploy/ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")})
    with open(os.path.join(disk, "startup.nsh"), "w", newline="\r\n") as script:
        script.write(STARTUP_REGISTER)
    vars_path = fresh_vars(run, ovmf.PLAIN, "options")

    first = run.boot("register", disk, vars_path, answers=ovmf.SHELL_COUNTDOWN)
    for number, path in (("Driver0000", "TestPlatform.efi"), ("Driver0001", "ProcessorSmbiosDxe.efi")):
        run.expect(re.search(rf"Variable: {number} *\n.*\n *DevPath - .*/\\deploy\\{re.escape(path)}\n", first.serial),
                   f"bcfg did not register {number} for {path}")

    # Now the disk also boots the runner, which itself loads nothing: its root
    # holds neither image.
    os.makedirs(os.path.join(disk, "EFI", "BOOT"), exist_ok=True)
    with open(run.image("BootRunner.efi"), "rb") as source, \
            open(os.path.join(disk, "EFI", "BOOT", "BOOTX64.EFI"), "wb") as target:
        target.write(source.read())
    second = run.boot("deployed", disk, vars_path)
    run.equal([line for line in second.debug.splitlines() if line.startswith("boot: load")], [],
              "images the runner loaded by hand")
    lines = second.debug.splitlines()
    installed = next((i for i, line in enumerate(lines) if "services installed: Success" in line), None)
    published = next((i for i, line in enumerate(lines) if line.startswith("platform: AddRecord type 4")), None)
    runner = next((i for i, line in enumerate(lines) if line.startswith("boot:")), None)
    run.expect(installed is not None, "the boot manager did not start the platform")
    run.expect(published is not None and installed < published, "the boot manager did not start the driver")
    run.expect(runner is not None and published < runner, "the driver ran only after the boot option started")
    table = run.table(second)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


def signed_images(run):
    """The runner, the platform and the driver signed with the snakeoil key that
    Debian's Secure Boot variable store trusts, through tools/sign."""
    signed = os.path.join(run.work, "signed")
    os.makedirs(signed, exist_ok=True)
    with tempfile.TemporaryDirectory() as keys:
        key = os.path.join(keys, "snakeoil.key")
        subprocess.run(["openssl", "rsa", "-in", ovmf.SNAKEOIL_KEY, "-passin", f"pass:{ovmf.SNAKEOIL_PASSPHRASE}",
                        "-out", key], check=True, capture_output=True)
        images = {}
        for name in ("BootRunner.efi", "TestPlatform.efi", "ProcessorSmbiosDxe.efi"):
            images[name] = os.path.join(signed, name)
            subprocess.run([os.path.join(SOURCE, "tools", "sign"), key, ovmf.SNAKEOIL_CERT, run.image(name),
                            images[name]], check=True, capture_output=True)
    return images


def scenario_secure_boot(run, variant):
    signed = signed_images(run)
    driver = signed["ProcessorSmbiosDxe.efi"] if variant == "signed" else run.image("ProcessorSmbiosDxe.efi")
    disk = boot_runner_disk(run, "disk", signed["TestPlatform.efi"], driver, runner=signed["BootRunner.efi"])
    result = run.boot(f"secure-{variant}", disk, fresh_vars(run, ovmf.SECURE, variant), firmware=ovmf.SECURE)
    run.expect("boot: start \\Platform.efi: Success" in result.debug, "the signed platform did not start")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    if variant == "signed":
        run.expect("boot: start \\ProcessorSmbiosDxe.efi: Success" in result.debug, "the signed driver did not start")
        expect_published(run, table)
    else:
        # Access Denied when the policy refuses to load it at all, Security
        # Violation when it loads but may not start; either way it never runs.
        refusal = re.search(r"^boot: load \\ProcessorSmbiosDxe\.efi: (.*)$", result.debug, re.M)
        run.expect(refusal is not None and refusal[1] in ("Access Denied", "Security Violation"),
                   f"the firmware did not refuse the unsigned driver: {refusal and refusal[1]}")
        run.expect("boot: start \\ProcessorSmbiosDxe.efi" not in result.debug, "the unsigned driver started")
        expect_nothing_published(run, table)
        run.equal(result.debug_lines("platform: GetInfo"), [], "processor information requests")


def flash_firmware(run, base, *files):
    """OVMF's code image base with the build's firmware files added, by
    tools/flash, with base's variable store."""
    out = os.path.join(run.work, "flash", os.path.basename(base.code))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    made = subprocess.run([os.path.join(SOURCE, "tools", "flash"), "--base", base.code, "--out", out,
                           *(run.image(name) for name in files)], capture_output=True, text=True)
    run.expect(made.returncode == 0, f"tools/flash failed: {made.stderr.strip()}")
    return ovmf.with_code(base, out)


def runner_only_disk(run, name, images=None, runner=None):
    return ovmf.make_disk(os.path.join(run.work, name), images or {}, runner=runner or run.image("BootRunner.efi"))


def line_index(lines, predicate):
    """The index of the first line that predicate accepts, or None."""
    return next((i for i, line in enumerate(lines) if predicate(line)), None)


def driver_records(run, table):
    """The driver's three records as (handle, formatted bytes, strings)."""
    p0 = table.find(4, "P0")
    run.equal(len(p0), 1, "processor records with socket P0")
    handles = [p0[0].handle] + [int(p0[0].fields[f"L{level} Cache Handle"], 16) for level in (1, 2)]
    return [(h, table.structures[h].formatted, table.structures[h].strings) for h in handles]


def expect_dispatched_in_order(run, boot):
    """The platform installed both services before the driver's first call,
    and both ran before the boot option: the dispatcher started them."""
    lines = boot.debug.splitlines()
    installed = line_index(lines, lambda line: "services installed: Success" in line)
    asked = line_index(lines, lambda line: line.startswith("platform: GetInfo"))
    runner = line_index(lines, lambda line: line.startswith("boot:"))
    run.expect(installed is not None, "the dispatcher did not start the test platform")
    run.expect(asked is not None and installed < asked, "the driver did not run after the platform's services")
    run.expect(runner is not None and asked < runner, "the driver ran only after the boot option started")
    run.equal(boot.debug_lines("boot: load"), [], "images the runner loaded from the disk")


def flash_platform(run):
    """From flash with the test platform: the same records as when loaded by
    hand, in the same firmware."""
    by_hand = run.table(run.boot("by-hand", boot_runner_disk(run, "by-hand", run.image("TestPlatform.efi"),
                                                             run.image("ProcessorSmbiosDxe.efi")),
                                 fresh_vars(run, ovmf.PLAIN, "by-hand")))
    firmware = flash_firmware(run, ovmf.PLAIN, "ProcessorSmbiosDxe.ffs", "TestPlatform.ffs")
    result = run.boot("flash", runner_only_disk(run, "disk"), fresh_vars(run, firmware, "flash"),
                      firmware=firmware)
    expect_dispatched_in_order(run, result)
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)
    run.equal(driver_records(run, table), driver_records(run, by_hand), "the driver's records from flash")


def flash_no_platform(run):
    """From flash without the platform: the driver waits, and nothing of it
    reaches the table."""
    firmware = flash_firmware(run, ovmf.PLAIN, "ProcessorSmbiosDxe.ffs")
    result = run.boot("alone", runner_only_disk(run, "alone"), fresh_vars(run, firmware, "alone"),
                      firmware=firmware)
    run.expect("boot: dumping the SMBIOS table" in result.debug, "the boot did not reach the boot volume")
    run.equal(result.debug_lines("platform:"), [], "platform lines")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    expect_nothing_published(run, table)
    # The driver was held back, not run and finished: once the runner has
    # installed the services from the disk, the dispatcher starts it then.
    result = run.boot("late", runner_only_disk(run, "late", {"Platform.efi": run.image("TestPlatform.efi")}),
                      fresh_vars(run, firmware, "late"), firmware=firmware)
    lines = result.debug.splitlines()
    started = line_index(lines, lambda line: line == "boot: start \\Platform.efi: Success")
    asked = line_index(lines, lambda line: line.startswith("platform: GetInfo"))
    dispatched = line_index(lines, lambda line: line == "boot: dispatch: Success")
    run.expect(started is not None and asked is not None and dispatched is not None
               and started < asked < dispatched,
               "the dispatcher did not start the driver once the platform from the disk had run")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


def flash_secure_boot(run):
    """Secure Boot checks images from the disk; those in the firmware's own
    volumes are trusted as they are. Only the runner is signed."""
    runner = signed_images(run)["BootRunner.efi"]
    firmware = flash_firmware(run, ovmf.SECURE, "ProcessorSmbiosDxe.ffs", "TestPlatform.ffs")
    disk = runner_only_disk(run, "disk", {"ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")},
                            runner=runner)
    result = run.boot("secure-flash", disk, fresh_vars(run, firmware, "secure"), firmware=firmware)
    refusal = re.search(r"^boot: load \\ProcessorSmbiosDxe\.efi: (.*)$", result.debug, re.M)
    run.expect(refusal is not None and refusal[1] in ("Access Denied", "Security Violation"),
               f"the firmware did not refuse the unsigned driver from the disk: {refusal and refusal[1]}")
    run.expect("boot: start \\ProcessorSmbiosDxe.efi" not in result.debug, "the unsigned driver started")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


def flash_smbios3(run):
    """QEMU's SMBIOS 3.0 tables, reached through the 64-bit entry point."""
    firmware = flash_firmware(run, ovmf.PLAIN, "ProcessorSmbiosDxe.ffs", "TestPlatform.ffs")
    result = run.boot("smbios3", runner_only_disk(run, "disk"), fresh_vars(run, firmware, "smbios3"),
                      firmware=firmware, machine=ovmf.SMBIOS3)
    expect_dispatched_in_order(run, result)
    table = run.table(result)
    run.equal(table.raw[:5], b"_SM3_", "the entry point the runner found")
    run.expect(re.search(r"^SMBIOS 3\.\d+\.\d+ present\.$", table.text, re.M),
               "dmidecode did not read an SMBIOS 3 table")
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


def flash_file_forms(run):
    """The driver's file as GenFfs writes it (State 0x07) and the platform's
    asking for 4 KiB data alignment: the dispatcher starts both, and the
    records are as always."""
    forms = os.path.join(run.work, "forms")
    os.makedirs(forms, exist_ok=True)
    driver = pi.ffs_from_path(run.image("ProcessorSmbiosDxe.ffs"))
    platform = pi.ffs_from_path(run.image("TestPlatform.ffs"))
    files = {"ProcessorSmbiosDxe.ffs": driver.bytes_for(0),
             "TestPlatform.ffs": pi.ffs_file_bytes(platform.name, platform.kind,
                                                   [platform.raw[s.offset:s.end] for s in platform.sections()],
                                                   platform.attributes | pi.alignment_attributes(4096))}
    for name, data in files.items():
        pi.write_atomically(os.path.join(forms, name), data)
    firmware = flash_firmware(run, ovmf.PLAIN, *(os.path.join(forms, name) for name in files))
    result = run.boot("forms", runner_only_disk(run, "disk"), fresh_vars(run, firmware, "forms"), firmware=firmware)
    expect_dispatched_in_order(run, result)
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


FLASH = {"platform": flash_platform, "no-platform": flash_no_platform, "secure-boot": flash_secure_boot,
         "smbios3": flash_smbios3, "file-forms": flash_file_forms}


# The C platform (platform/) with the shipped driver: the table adapter on the
# firmware's EFI_SMBIOS_PROTOCOL and the static processor information service.
KIT_DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe")


def expect_kit_records(run, table):
    """The table as published, its end-of-table structure included, uses no
    handle twice; the driver's records hold, field by field, what the field
    table of docs/platform.md says for the static block."""
    expect_decodes_cleanly(run, table)
    walked = ovmf.structures(table.raw)
    run.equal(walked[-1].type, 127, "the last structure of the walk")
    handles = [structure.handle for structure in walked]
    run.equal(sorted({h for h in handles if handles.count(h) > 1}), [], "handles used twice")

    with open(run.image("StaticProcessorInfoBlock.bin"), "rb") as source:
        block = source.read()
    processors = table.find(4, "P0")
    run.equal(len(processors), 1, "processor records with socket P0")
    p0 = table.structures[processors[0].handle]
    links = {level: int.from_bytes(p0.formatted[0x18 + 2 * level:0x1A + 2 * level], "little") for level in (1, 2)}
    vendor = cpu_vendor(run, table.boot)
    rows = field_table.read_rows()
    problems = field_table.field_problems(rows, 4, p0.formatted, p0.strings, p0.handle, 0, block, links, vendor)
    for level, handle in links.items():
        cache = table.structures.get(handle)
        run.expect(cache is not None and cache.type == 7, f"P0's L{level} link {handle:#06x} names no cache record")
        problems += field_table.field_problems(rows, 7, cache.formatted, cache.strings, handle, level, block, links,
                                               vendor)
    run.expect(not problems, "the records against docs/platform.md's field table:\n  " + "\n  ".join(problems))
    run.equal(p0.size, 66 + len(field_table.block_version(block)), "P0 record length")


def kit_disk(run):
    """Loaded from the disk, the adapter first, then the processor information
    service, then the driver."""
    disk = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "Platform.efi": run.image("SmbiosTableAdapterDxe.efi"),
        "PlatformInfo.efi": run.image("StaticProcessorInfoDxe.efi"),
        "ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")}, runner=run.image("BootRunner.efi"))
    result = run.boot("kit-disk", disk, fresh_vars(run, ovmf.PLAIN, "kit-disk"))
    for image in ("Platform.efi", "PlatformInfo.efi", "ProcessorSmbiosDxe.efi"):
        run.expect(f"boot: start \\{image}: Success" in result.debug, f"{image} did not start")
    expect_kit_records(run, run.table(result))


def kit_flash(run, machine=ovmf.DEFAULT_MACHINE):
    """From flash, in whatever order the dispatcher finds the three files'
    dependencies met."""
    firmware = flash_firmware(run, ovmf.PLAIN, "ProcessorSmbiosDxe.ffs", *(f"{name}.ffs" for name in KIT_DRIVERS))
    result = run.boot("kit-flash", runner_only_disk(run, "disk"), fresh_vars(run, firmware, "kit-flash"),
                      firmware=firmware, machine=machine)
    run.equal(result.debug_lines("boot: load"), [], "images the runner loaded from the disk")
    table = run.table(result)
    if machine is ovmf.SMBIOS3:
        run.equal(table.raw[:5], b"_SM3_", "the entry point the runner found")
    expect_kit_records(run, table)


KIT = {"disk": kit_disk, "flash": kit_flash, "flash-smbios3": lambda run: kit_flash(run, ovmf.SMBIOS3)}


def conclude(run, scenario):
    """Runs scenario(); on a failure, reports it with the logs of every boot.
    Returns the test's exit status."""
    try:
        scenario()
    except Failed as error:
        run.report(error)
        return 1
    print("passed")
    return 0


# Each scenario takes the run and its variant, if it has one.
SCENARIOS = {
    "block": scenario_block,
    "shell-load": lambda run, _: scenario_shell_load(run),
    "driver-option": lambda run, _: scenario_driver_option(run),
    "capture": lambda run, _: scenario_capture(run),
    "faults": lambda run, _: scenario_faults(run),
    "secure-boot": scenario_secure_boot,
    "flash": lambda run, variant: FLASH[variant](run),
    "kit": lambda run, variant: KIT[variant](run),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("variant", nargs="?")
    args = parser.parse_args()

    run = Run(args.build, args.work)
    return conclude(run, lambda: SCENARIOS[args.scenario](run, args.variant))


if __name__ == "__main__":
    sys.exit(main())
