# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tests: the driver in OVMF under QEMU, read back from the firmware's
own SMBIOS table as dmidecode decodes it.

    firmware_test.py --build DIR --work DIR block CASE
    firmware_test.py --build DIR --work DIR shell-load
    firmware_test.py --build DIR --work DIR driver-option
    firmware_test.py --build DIR --work DIR capture
    firmware_test.py --build DIR --work DIR faults [l3]
    firmware_test.py --build DIR --work DIR l3 CASE
    firmware_test.py --build DIR --work DIR secure-boot signed|unsigned
    firmware_test.py --build DIR --work DIR flash platform|no-platform|secure-boot|smbios3|file-forms|vm-secure-boot
    firmware_test.py --build DIR --work DIR run side-by-side|cases|flash-own|vm-outcomes|block|capture|
                                                capture-warnings|refusals|messages|vm-capture|vm-flash|comma
    firmware_test.py --build DIR --work DIR kit disk|flash|flash-smbios3
    firmware_test.py --build DIR --work DIR adapter
"""

import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import field_table  # noqa: E402
from harness import (FULL_VERSION_AREA, L3_IMAGE, SOURCE, Table, block_empty_version,  # noqa: E402
                     block_example, block_short, block_version_without_nul, block_without_l3, block_zeroed_l2,
                     boot_runner_disk, cpu_vendor, driver_records, expect_decodes_cleanly, expect_dispatched_in_order,
                     expect_kit_records, expect_nothing_published,
                     expect_block_in_runtime_memory, expect_published, example_version, flash_firmware, fresh_vars,
                     line_index, main, ovmf, runner_only_disk, signed_images)
import pi_firmware as pi  # noqa: E402  (tools/lib, on the path the harness set)

BLOCKS = {
    "Example": ("TestPlatform.efi", block_example),
    "EmptyVersion": ("TestPlatformEmptyVersion.efi", block_empty_version),
    "VersionWithoutNul": ("TestPlatformVersionWithoutNul.efi", block_version_without_nul),
    "ShortBlock": ("TestPlatformShortBlock.efi", block_short),
    "ZeroedL2": ("TestPlatformZeroedL2.efi", block_zeroed_l2),
    "Smbios26": ("TestPlatformSmbios26.efi", lambda run, table, l3=False: block_version_at_26(run, table)),
    "ShortL3": ("TestPlatformShortL3.efi", block_without_l3),
    "ZeroedL3": ("TestPlatformZeroedL3.efi", block_without_l3),
}


def block_version_at_26(run, table):
    """The 76-character version with OVMF's SMBIOS protocol at 2.6, whose Add
    refuses a string of 64 characters or more: the adapter hands it the
    processor record with the version cut to its first 63 characters, the
    rest of the record as the driver built it."""
    expect_decodes_cleanly(run, table)
    run.expect("platform: SMBIOS 2.6, serving the Smbios26 block" in table.boot.debug,
               "the platform did not set the table's version to 2.6")
    processors = table.find(4, "P0")
    run.equal(len(processors), 1, "processor records with socket P0")
    run.equal(processors[0].fields.get("Version"), FULL_VERSION_AREA[:63], "P0 Version")
    record = table.structures[processors[0].handle]
    run.equal(record.size, 66 + 63, "P0 record length")
    run.expect(re.search(rf"^platform: AddRecord type 4 length 142 handle {record.handle:#06x}: Success$",
                         table.boot.debug, re.M), "the driver's 142-byte processor record was not added")
    for link in ("L1 Cache Handle", "L2 Cache Handle"):
        cache = table.by_handle(processors[0].fields.get(link, "0xFFFF"))
        run.expect(cache is not None and cache.type == 7, f"P0's {link} names no cache record")


def scenario_block(run, case, driver="ProcessorSmbiosDxe.efi"):
    """The platform serving one block; the driver the build's image, or
    another (the L3 image)."""
    platform, check = BLOCKS[case]
    disk = boot_runner_disk(run, "disk", run.image(platform), run.image(driver))
    result = run.boot(case, disk, fresh_vars(run, ovmf.PLAIN, case))
    run.expect("boot: start \\ProcessorSmbiosDxe.efi: Success" in result.debug, "the driver did not start")
    expect_block_in_runtime_memory(run, result)
    check(run, run.table(result), l3=run.main_l3 or driver == L3_IMAGE)


def smbiosview_structures(serial, kind):
    """The structures the shell's smbiosview -t KIND showed, each as a dict of
    its "Name: value" lines plus its handle. Names are keyed without their
    spaces: the 2022.11 shell prints "SocketDesignation: P0", the 2025.02
    shell "Socket Designation: P0"."""
    shown = []
    for chunk in serial.split("=" * 57):
        head = re.search(rf"^Type={kind}, Handle=0x([0-9A-F]+)$", chunk, re.M)
        if head:
            fields = {name.replace(" ", ""): value
                      for name, value in re.findall(r"^([A-Za-z0-9 ]+): *(.*)$", chunk, re.M)}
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
              (p0.handle, p0.fields["Manufacturer"], example_version(run)), "smbiosview's P0")
    l3 = f"0x{table.find(7, 'L3 CACHE')[0].handle:X}" if run.main_l3 else "0xFFFF"
    run.equal((int(shown.get("L1CacheHandle", "0"), 16), int(shown.get("L2CacheHandle", "0"), 16),
               shown.get("L3CacheHandle")), (l1.handle, l2.handle, l3), "smbiosview's P0 cache handles")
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
        "tools/ProcessorInfoDump.efi": run.image("ProcessorInfoDump.efi")}, startup=STARTUP_CAPTURE)
    # An older, longer capture, which the new one must replace whole.
    with open(os.path.join(folder, "block.bin"), "wb") as stale:
        stale.write(b"\xEE" * 4096)
    disk = ovmf.fat_image(os.path.join(run.work, "disk.img"), folder)
    result = run.boot("capture", disk, fresh_vars(run, ovmf.PLAIN, "capture"), answers=ovmf.SHELL_COUNTDOWN)

    # The shell keeps an application's status without its error bit.
    statuses = dict(re.findall(r"^capture-status (\S+) (\S+)$", result.serial, re.M))
    for case, status, message in (
            ("no-service", "0xE",
             "ProcessorInfoDump: no processor information service: status 0x800000000000000E (Not Found)"),
            ("usage", "0x2", "usage: ProcessorInfoDump.efi FILE"),
            ("capture", "0x0",
             "ProcessorInfoDump: size query 151 bytes, status 0x8000000000000005 (Buffer Too Small); "
             "block call status 0x0 (Success), filled our buffer; 151 bytes\n"),
            ("unopenable", "0xE",
             "ProcessorInfoDump: cannot open FILE for writing: status 0x800000000000000E (Not Found)")):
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
FAILING_ALLOCATIONS = range(7)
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
# The behaviours whose block the L3 image publishes a level-3 record from:
# all 151 bytes readable (InteriorBlock leaves 143).
L3_BEHAVIOURS = ("Normal", "OwnBlock", "FirstCallPointer")


def cache_levels(behaviour, l3):
    """The cache records the driver publishes for a behaviour: L1 and L2, and
    L3 from the L3 image where the whole entry is there."""
    return 3 if l3 and behaviour in L3_BEHAVIOURS else 2


def record_buffers(levels):
    """The record buffers in allocation order (2, 3, ...): the processor
    record, then one cache record per level."""
    return (100,) + (29,) * levels


def record_order(levels):
    """The records in add order: the cache records, then the processor record."""
    return ((7, 29),) * levels + ((4, 100),)


def records_added(failing, levels):
    """The records added when the n-th allocation fails: the cache records
    allocated before it (the block is 1, the processor record 2); all of them
    and the processor record when none fails."""
    if failing == 0 or failing > 2 + levels:
        return levels + 1
    return max(0, failing - 3)


def without_l3(reference):
    """The reference records as a run without the level-3 record leaves them:
    its record gone, the processor record's L3 link 0xFFFF."""
    if len(reference) < 4:
        return reference
    kind, length, handle, status, data = reference[3]
    return reference[:2] + [(kind, length, handle, status, data[:0x1E] + b"\xFF\xFF" + data[0x20:])]


def fault_cases(debug):
    """The runner's report of each case, by (behaviour, failing allocation),
    ("Normal", 0, "exhausted") for the case without free handles and
    ("Normal", 0, "interposed") for the one with another producer adding,
    ("Normal", 0, "refuse", N) for those whose N-th add the table refuses."""
    cases = {}
    current = None
    for line in debug.splitlines():
        if begin := re.fullmatch(r"case begin (\w+) fail (\d+)(?: refuse (\d+))?(?: (exhausted|interposed))?", line):
            current = {"allocations": [], "records": [], "other": [], "ended": False, "interposed": []}
            cases[(begin[1], int(begin[2])) + (("refuse", int(begin[3])) if begin[3] else ())
                  + ((begin[4],) if begin[4] else ())] = current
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
        elif pointers := re.fullmatch(r"case pointers into released memory (\d+), to the service's block (\d+)", line):
            current["pointers_to_released"], current["pointers_to_service_block"] = map(int, pointers.groups())
        elif exhausted := re.fullmatch(r"case exhausted (\d+) handles; structures (\d+) before, (\d+) after", line):
            current["exhausted"], current["before"], current["after"] = map(int, exhausted.groups())
        elif interposed := re.fullmatch(r"case interposed((?: 0x[0-9a-fA-F]{4})+)", line):
            current["interposed"] = [int(handle, 16) for handle in interposed[1].split()]
        elif line == "case end":
            current["ended"] = True
        else:
            current["other"].append(line)
    return cases


def fault_expectation(behaviour, failing, l3=False):
    """What the driver must leave: its allocations as (type, size, freed/kept
    or the failure), and how many records it adds. None for the allocations
    where any sequence will do as long as nothing is kept."""
    levels = cache_levels(behaviour, l3)
    size, source = FAULT_RULES[behaviour]
    if size is None:
        return None, 0
    if failing == 1:
        return [(RUNTIME_DATA, size, "Out of Resources")], 0
    if source is None:
        return [(RUNTIME_DATA, size, "freed")], 0
    allocations = [(RUNTIME_DATA, size, "kept" if source == "driver" else "freed")]
    for number, record_size in enumerate(record_buffers(levels), start=2):
        allocations.append((BOOT_DATA, record_size, "Out of Resources" if number == failing else "freed"))
        if number == failing:
            break
    return allocations, records_added(failing, levels)


def ran_through(report, l3=None):
    """Problems each fault case checks first, and whether the run went on to
    its end (if not, that is the one problem): its entry point returned
    Success and, where l3 is given, it allocated as a run without faults of
    that image does."""
    if not report["ended"] or report["other"]:
        return [f"did not run to its end: {report['other']}"], False
    problems = []
    if report.get("status") != "Success":
        problems.append(f"entry point status {report.get('status')}, expected Success")
    if l3 is not None:
        allocations, _ = fault_expectation("Normal", 0, l3)
        if report["allocations"] != allocations:
            problems.append(f"allocations {report['allocations']}, expected {allocations}")
    return problems, True


def fault_problems(case, report, reference, l3=False):
    behaviour, failing = case
    levels = cache_levels(behaviour, l3)
    reference = reference if levels == 3 or not l3 else without_l3(reference)
    problems, ended = ran_through(report)
    if not ended:
        return problems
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
    allocations, added = fault_expectation(behaviour, failing, l3)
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
    order = list(record_order(levels)[:added])
    if [r[:2] for r in records] != order:
        problems.append(f"records added {[r[:2] for r in records]}, expected {order}")
    # From the driver's buffer or from the service's block, the records are
    # those of the Example block without faults, byte for byte.
    elif [r[4] for r in records] != [r[4] for r in reference[:added]]:
        problems.append("record bytes differ from those without faults")
    if any(r[3] != "Success" for r in records):
        problems.append(f"the table refused records: {[r[3] for r in records]}")
    return problems


def exhaustion_problems(report, l3=False):
    """With no handle free (the firmware's GetNext lists one structure under
    each), the driver runs as without faults, but ReserveHandle gives it
    0xFFFF, which AddRecordWithHandle refuses, and AddRecord finds no handle:
    every record is refused, none names a handle, and the table is as it
    was."""
    problems, ended = ran_through(report, l3)
    if not ended:
        return problems
    if not report.get("exhausted"):
        problems.append("the platform found no handle to hold")
    if report.get("unused_reservations"):
        problems.append(f"{report['unused_reservations']} handles reserved for the driver")
    if report.get("before") != report.get("after"):
        problems.append(f"{report.get('before')} structures before, {report.get('after')} after")
    refused = [(kind, length, handle, status) for kind, length, handle, status, _ in report["records"]]
    expected = [(7, 29, 0xFFFF, "Invalid Parameter")] * cache_levels("Normal", l3) + [
        (4, record_order(2)[2][1], 0xFFFF, "Out of Resources")]
    if refused != expected:
        problems.append(f"records {refused}, expected {expected}")
    elif report["records"][-1][4][0x1A:0x20] != b"\xFF" * 6:
        problems.append(f"the processor record links {report['records'][-1][4][0x1A:0x20].hex(' ')}")
    return problems


def interposed_problems(report, l3=False):
    """Another producer adds through the firmware's EFI_SMBIOS_PROTOCOL, with
    a handle of the firmware's choice, right after each ReserveHandle: it gets
    another handle than the reservation, and each cache record lands at its
    reserved handle, linked from the processor record."""
    problems, ended = ran_through(report)
    if not ended:
        return problems
    if report.get("unused_reservations"):
        problems.append(f"{report['unused_reservations']} handles reserved for records never added")
    records = report["records"]
    levels = cache_levels("Normal", l3)
    order = list(record_order(levels))
    if [r[:2] for r in records] != order or any(r[3] != "Success" for r in records):
        return problems + [f"records {[r[:4] for r in records]}, expected {order} all added"]
    caches = [r[2] for r in records[:levels]]
    if len(report["interposed"]) != levels:
        problems.append(f"the other producer added {len(report['interposed'])} structures, expected {levels}")
    if set(report["interposed"]) & {r[2] for r in records}:
        problems.append(f"the other producer got {report['interposed']}, handles of the driver's records "
                        f"{[r[2] for r in records]}")
    for record in records[:levels]:
        if int.from_bytes(record[4][2:4], "little") != record[2]:
            problems.append(f"a cache record's own handle differs from {record[2]:#06x}")
    links = [int.from_bytes(records[-1][4][at:at + 2], "little") for at in (0x1A, 0x1C, 0x1E)][:levels]
    if links != caches:
        problems.append(f"the processor record links {[hex(h) for h in links]}, the cache records are {caches}")
    return problems


REFUSED_ADDS = range(1, 6)


def refusal_problems(refused, report, reference, l3=False):
    """The table refuses the driver's add number refused (past its last add:
    none): the driver goes on as without faults, the refused record is not
    in the table, and the processor record links no record for its level,
    never the refused record's handle."""
    problems, ended = ran_through(report, l3)
    if not ended:
        return problems
    records = report["records"]
    levels = len(reference) - 1
    statuses = ["Out of Resources" if number == refused else "Success" for number in range(1, len(reference) + 1)]
    if [(r[0], r[1], r[3]) for r in records] != [(r[0], r[1], s) for r, s in zip(reference, statuses)]:
        return problems + [f"records {[r[:4] for r in records]}, expected the reference's with statuses {statuses}"]
    links = [int.from_bytes(records[-1][4][at:at + 2], "little") for at in (0x1A, 0x1C, 0x1E)]
    expected = [0xFFFF if number == refused or number > levels else records[number - 1][2] for number in (1, 2, 3)]
    if links != expected:
        problems.append(f"the processor record links {[hex(h) for h in links]}, expected {[hex(h) for h in expected]}")
    # Apart from the links, every record is the reference's.
    def unlinked(record):
        return record[4][:0x1A] + record[4][0x20:] if record[0] == 4 else record[4]
    if [unlinked(r) for r in records] != [unlinked(r) for r in reference]:
        problems.append("record bytes differ from those without faults")
    return problems


def scenario_faults(run, variant=None):
    """The shipped image (variant l3: the L3 image) under every behaviour of
    the processor information service and every failing allocation, all cases
    in one boot."""
    l3 = variant == "l3" or run.main_l3
    image = run.image(L3_IMAGE if variant == "l3" else "ProcessorSmbiosDxe.efi")
    disk = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "Platform.efi": run.image("TestPlatform.efi"), "ProcessorSmbiosDxe.efi": image},
        runner=run.image("FaultRunner.efi"))
    result = run.boot("faults", disk, fresh_vars(run, ovmf.PLAIN, "faults"))
    run.expect("boot: fault schedule done" in result.debug, "the fault runner did not finish its schedule")
    cases = fault_cases(result.debug)
    exhausted = cases.pop(("Normal", 0, "exhausted"), None)
    run.expect(exhausted is not None, "the runner ran no case without free handles")
    interposed = cases.pop(("Normal", 0, "interposed"), None)
    run.expect(interposed is not None, "the runner ran no case with another producer")
    refusals = {refused: cases.pop(("Normal", 0, "refuse", refused), None) for refused in REFUSED_ADDS}
    run.equal([n for n, report in refusals.items() if report is None], [], "refused adds the runner did not run")
    expected = [(behaviour, failing) for behaviour in FAULT_BEHAVIOURS for failing in FAILING_ALLOCATIONS]
    run.equal(sorted(cases), sorted(expected), "the cases the runner ran")

    # The case without faults is the reference: three records (the L3
    # image's four), the processor record linking every cache record.
    reference = cases[("Normal", 0)]["records"]
    levels = cache_levels("Normal", l3)
    run.equal([r[:2] for r in reference], list(record_order(levels)), "records without faults")
    links = [int.from_bytes(reference[-1][4][at:at + 2], "little") for at in (0x1A, 0x1C, 0x1E)]
    run.equal(links, [r[2] for r in reference[:levels]] + [0xFFFF] * (3 - levels),
              "the processor record's L1, L2 and L3 links")

    failures = [f"no free handles: {problem}" for problem in exhaustion_problems(exhausted, l3)]
    failures += [f"another producer: {problem}" for problem in interposed_problems(interposed, l3)]
    for refused, report in refusals.items():
        failures += [f"add {refused} refused: {problem}"
                     for problem in refusal_problems(refused, report, reference, l3)]
    for case in expected:
        failures += [f"{case[0]} fail {case[1]}: {problem}"
                     for problem in fault_problems(case, cases[case], reference, l3)]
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
        "deploy/ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")}, startup=STARTUP_REGISTER)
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
    installed = line_index(lines, lambda line: "services installed: Success" in line)
    published = line_index(lines, lambda line: line.startswith("platform: AddRecord type 4"))
    runner = line_index(lines, lambda line: line.startswith("boot:"))
    run.expect(installed is not None, "the boot manager did not start the platform")
    run.expect(published is not None and installed < published, "the boot manager did not start the driver")
    run.expect(runner is not None and published < runner, "the driver ran only after the boot option started")
    table = run.table(second)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)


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


def tools_run(run, *arguments, **environment):
    """tools/run as a user runs it, on this build with the scenario's own run
    folder (environment may change both, and more); returns its exit status,
    its output's lines and its errors."""
    env = dict(os.environ, BUILD_DIR=run.build, RUN_DIR=os.path.join(run.work, "run"))
    env.update(environment)
    done = subprocess.run([os.path.join(SOURCE, "tools", "run"), *arguments], capture_output=True, text=True,
                          env=env, timeout=600)
    print(f"tools/run {' '.join(arguments)}: exit status {done.returncode}", flush=True)
    return done.returncode, done.stdout.splitlines(), done.stderr.strip()


def last_run_table(run):
    """The table of tools/run's last boot, with its debug log."""
    work = os.path.join(run.work, "run")
    with open(os.path.join(work, "run.debug.log"), encoding="latin-1") as log:
        boot = ovmf.Boot(debug=log.read())
    path = os.path.join(work, "smbios.dump")
    with open(path, "rb") as dump:
        return Table(path, dump.read(), boot)


# Offsets in the block (include/ProcessorInfo.h).
BLOCK_SPEED, BLOCK_VERSION = 0x0D, 0x1A
REPLAYED_VERSION = "Replayed 8-Core Processor @ 3.60GHz"


def run_block(run):
    """tools/run --block FILE: the platform serves the file's bytes, here the
    Example block with its speed and version changed; a short file publishes
    nothing, exit status 1; a file that cannot be a block is refused before
    any boot, exit status 2."""
    with open(run.image("ExampleBlock.bin"), "rb") as example:
        block = bytearray(example.read())
    block[BLOCK_SPEED:BLOCK_SPEED + 2] = (3600).to_bytes(2, "little")
    block[BLOCK_VERSION:BLOCK_VERSION + 77] = REPLAYED_VERSION.encode().ljust(77, b"\0")
    files = {"replayed.bin": bytes(block), "short.bin": bytes(block[:100]), "empty.bin": b"",
             "huge.bin": bytes(64 * 1024 + 1)}
    for name, data in files.items():
        with open(os.path.join(run.work, name), "wb") as out:
            out.write(data)
    path = {name: os.path.join(run.work, name) for name in files}

    status, lines, errors = tools_run(run, "--block", path["replayed.bin"])
    run.equal(status, 0, f"tools/run --block's exit status ({errors})")
    published = 4 if run.main_l3 else 3
    run.expect(lines[-1].startswith(f"== published {published} records: "),
               f"tools/run --block's last line: {lines[-1]}")
    run.expect(f"== booting OVMF (TestPlatformFile.efi serves the block of {path['replayed.bin']})" in lines,
               "tools/run did not say which block the platform serves")
    table = last_run_table(run)
    expect_decodes_cleanly(run, table)
    p0 = table.find(4, "P0")
    run.equal(len(p0), 1, "processor records with socket P0")
    run.equal((p0[0].fields.get("Version"), p0[0].fields.get("Max Speed"), p0[0].fields.get("Current Speed")),
              (REPLAYED_VERSION, "3600 MHz", "3600 MHz"), "P0 from the block file")
    run.expect(re.search(rf"^platform: SMBIOS \S+, serving a block file of {len(block)} bytes; services installed: "
                         "Success$", table.boot.debug, re.M), "the platform did not serve the file's bytes")

    status, lines, errors = tools_run(run, "--block", path["short.bin"])
    run.equal(status, 1, "tools/run's exit status for a short block")
    run.equal(warnings(errors), preview_warnings(run, path["short.bin"]), "tools/run --block's warnings for a short "
              "block, against tools/preview's")
    run.expect(warnings(errors), "tools/run --block gave no warning for a short block")
    run.equal(lines[-1], "== nothing published: the platform's block is 100 bytes, shorter than the 137 bytes the "
                         "driver reads", "tools/run's last line for a short block")

    for name, message in (("missing.bin", f"tools/run: no block file {run.work}/missing.bin"),
                          ("empty.bin", f"tools/run: the block file {path['empty.bin']} is empty"),
                          ("huge.bin", f"tools/run: the block file {path['huge.bin']} is 65,537 bytes, more than "
                                       "the 65,536 a block may have")):
        status, lines, errors = tools_run(run, "--block", os.path.join(run.work, name))
        run.equal((status, errors.splitlines()[0] if errors else ""), (2, message), f"tools/run --block {name}")
        run.expect(not [line for line in lines if line.startswith(("== build", "== booting"))],
                   f"tools/run --block {name} built or booted: {lines}")


def warnings(errors):
    return [line for line in errors.splitlines() if line.startswith("warning: ")]


def preview_warnings(run, block):
    """What tools/preview warns of the block's form."""
    done = subprocess.run([run.image("preview"), block], capture_output=True, text=True)
    return [line for line in warnings(done.stderr) if "this host's CPUID" not in line]


def run_capture(run):
    """tools/run --capture FILE: the capture app in the shell, on a FAT image,
    captures the Example block byte for byte, says that QEMU started as the
    other boots do, and gives no warning; tools/run --block then replays the
    capture with the Example's records. A short block captured gets
    tools/preview's warning; a folder is refused before anything is built."""
    captured = os.path.join(run.work, "captured.bin")
    with open(captured, "wb") as stale:
        stale.write(b"\xEE" * 4096)
    status, lines, errors = tools_run(run, "--capture", captured)
    run.equal(status, 0, f"tools/run --capture's exit status ({errors})")
    run.equal(lines[-1], f"== captured 151 bytes into {captured}", "tools/run --capture's last line")
    run.expect([line for line in lines if re.match(r"^  \[ *[0-9.]+s\] QEMU started under (TCG|KVM)", line)],
               f"tools/run --capture did not say QEMU started: {lines}")
    run.equal(warnings(errors), [], "tools/run --capture's warnings for the Example block")
    with open(captured, "rb") as got, open(run.image("ExampleBlock.bin"), "rb") as served:
        run.equal(got.read(), served.read(), "the captured block against the block the platform serves")

    status, lines, errors = tools_run(run, "--block", captured)
    run.equal(status, 0, f"tools/run --block's exit status on the capture ({errors})")
    table = last_run_table(run)
    expect_decodes_cleanly(run, table)
    expect_published(run, table)

    status, lines, errors = tools_run(run, "--capture", os.path.join(run.work, "no-such-folder", "block.bin"))
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, f"tools/run: no folder {run.work}/no-such-folder to write {run.work}/no-such-folder/block.bin "
                  "into"), "tools/run --capture into a missing folder")

    folder = os.path.join(run.work, "a-folder")
    os.makedirs(folder, exist_ok=True)
    status, lines, errors = tools_run(run, "--capture", folder)
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, f"tools/run: {folder} is a folder; --capture writes the block to a file"),
              "tools/run --capture into a folder")
    run.equal(os.listdir(folder), [], "what tools/run --capture left in the folder")

    with open(captured, "rb") as before:
        kept = before.read()
    status, lines, errors = tools_run(run, "--capture", captured, "--block", captured)
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, f"tools/run: --capture {captured} is the block file {captured} it replays: name another file"),
              "tools/run --capture onto its --block file")
    with open(captured, "rb") as after:
        run.equal(after.read(), kept, "the block file after tools/run --capture refused it")
    run.expect(not [line for line in lines if line.startswith(("== build", "== booting"))],
               f"tools/run --capture FOLDER built or booted: {lines}")



def run_capture_warnings(run):
    """A short block captured, and an all-zero block replayed, get
    tools/preview's warnings, line for line."""
    short = os.path.join(run.work, "short.bin")
    status, lines, errors = tools_run(run, "--capture", short, "ShortBlock")
    run.equal(status, 0, f"tools/run --capture ShortBlock's exit status ({errors})")
    run.equal(lines[-1], f"== captured 100 bytes into {short}", "tools/run --capture ShortBlock's last line")
    run.equal(warnings(errors), preview_warnings(run, short), "tools/run --capture's warnings for a short block, "
              "against tools/preview's")
    run.expect(warnings(errors), "tools/run --capture gave no warning for a short block")

    # An all-zero block replayed.
    zero = os.path.join(run.work, "zero.bin")
    with open(zero, "wb") as out:
        out.write(bytes(151))
    status, lines, errors = tools_run(run, "--block", zero)
    run.equal(warnings(errors), preview_warnings(run, zero), "tools/run --block's warnings for an all-zero block, "
              "against tools/preview's")
    run.expect(warnings(errors), "tools/run --block gave no warning for an all-zero block")


def run_refusals(run):
    """Options QEMU would refuse, and other usage errors, are refused with exit
    status 2 and one line before anything is built or booted, never blamed on
    KVM."""
    cases = (
        (("--vm", "--smp", "abc"), "tools/run: -smp abc: cpus must be a whole number, not 'abc'"),
        (("--vm", "--smp", "2,sockets=1,cores=3,threads=1"),
         "tools/run: -smp 2,sockets=1,cores=3,threads=1: sockets (1) * dies (1) * cores (3) * threads (1) is 3, "
         "not the 2 CPUs asked for"),
        (("--vm", "--smp", "4,maxcpus=2"), "tools/run: -smp 4,maxcpus=2: maxcpus 2 is fewer than the 4 CPUs"),
        (("--vm", "--smp", "4,nodes=2"),
         "tools/run: -smp 4,nodes=2: QEMU's -smp takes a CPU count and cpus=, sockets=, dies=, cores=, threads= or "
         "maxcpus=, not 'nodes=2'"),
        (("--vm", "--cpu", "NoSuchCpu"),
         f"tools/run: -cpu NoSuchCpu: QEMU has no CPU model 'NoSuchCpu' ({ovmf.QEMU} -cpu help lists them)"),
        (("--vm", "--cpu", "host"), "tools/run: -cpu host: the host's CPU needs KVM, and this boot runs under TCG"),
    )
    for arguments, message in cases:
        status, lines, errors = tools_run(run, *arguments, FIRMWARE_ACCEL="tcg")
        run.equal((status, errors.splitlines()), (2, [message]), f"tools/run {' '.join(arguments)}")
        run.equal(lines, [], f"tools/run {' '.join(arguments)} printed")
    # The topologies the docs and tests use pass, models with features too.
    for arguments in (("--smp", "8,sockets=1,dies=2,cores=4,threads=1"), ("--smp", "2,sockets=2"),
                      ("--cpu", "qemu64,level=2"), ("--cpu", "EPYC-v1")):
        checked = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "lib", "run_vm.py"), "--check",
                                  *arguments], capture_output=True, text=True, env=dict(os.environ,
                                                                                        FIRMWARE_ACCEL="tcg"))
        run.equal((checked.returncode, checked.stdout), (0, ""), f"the check of {' '.join(arguments)}")
    # QEMU 7.2 lists each model after "x86 ", QEMU 10 indented; the flags
    # after the blank line are no models.
    for form, model in (("7.2", "x86 {}"), ("10", "  {}")):
        listing = "\n".join(["Available CPUs:", model.format("486                   (alias configured by machine type)"),
                             model.format("Skylake-Client-v1     Intel Core Processor (Skylake)"), "",
                             "Recognized CPUID flags:", "  3dnow fpu"]) + "\n"
        run.equal(ovmf.cpu_models(listing), {"486", "Skylake-Client-v1"}, f"the CPU models of QEMU {form}'s listing")
    status, lines, errors = tools_run(run, "--linux", "32", "64")
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, "tools/run: --linux takes one SMBIOS entry point, 32 or 64, not 32 and 64"), "tools/run --linux 32 64")
    # An edge block under Linux is its file, which the build writes.
    block = os.path.join(run.build, "blocks", "ShortBlock.bin")
    status, lines, errors = tools_run(run, "shortblock", "--linux")
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, "tools/run: --flash and --linux serve the Example block or a --block FILE; the ShortBlock block is "
                  f"the file {block} once built: tools/run --linux --block {block}"), "tools/run shortblock --linux")
    status, lines, errors = tools_run(run, "NoSuchBlock")
    run.equal((status, errors.splitlines()[0] if errors else ""),
              (2, "tools/run: no block named NoSuchBlock: Example, EmptyVersion, VersionWithoutNul, ShortBlock or "
                  "ZeroedL2"), "tools/run NoSuchBlock")


def run_cases(run):
    """An edge block named in any case boots, and gets the warnings its bytes
    get through --block (the build writes each case's block as a file)."""
    status, lines, errors = tools_run(run, "emptyversion")
    run.equal(status, 0, f"tools/run emptyversion's exit status ({errors})")
    run.expect("== booting OVMF (TestPlatformEmptyVersion.efi serves the EmptyVersion block)" in lines,
               f"tools/run emptyversion did not serve the EmptyVersion block: {lines[:3]}")
    status, lines, errors = tools_run(run, "VersionWithoutNul")
    run.equal(status, 0, f"tools/run VersionWithoutNul's exit status ({errors})")
    block = os.path.join(run.build, "blocks", "VersionWithoutNul.bin")
    run.expect(warnings(errors), "tools/run VersionWithoutNul gave no warning")
    run.equal(warnings(errors), preview_warnings(run, block), "tools/run VersionWithoutNul's warnings, against "
              "tools/preview's for its block file")
    status, lines, errors = tools_run(run, "--block", block)
    run.equal((status, warnings(errors)), (0, preview_warnings(run, block)), "tools/run --block on the case's file")


def build_farm(run):
    """A build folder of its own: links to the build's files, and no flash/,
    run or run.d of the build's, so no other run's files are in the way."""
    farm = os.path.join(run.work, "build")
    os.makedirs(farm, exist_ok=True)
    for name in os.listdir(run.build):
        if name not in ("flash", "run", "run.d", "docs", ".run.lock") and \
                not os.path.lexists(os.path.join(farm, name)):
            os.symlink(os.path.join(run.build, name), os.path.join(farm, name))
    shutil.rmtree(os.path.join(farm, "flash"), ignore_errors=True)
    return farm


def run_flash_own(run):
    """tools/run --flash boots a flash image of the run's own: tools/flash's
    default output, build/flash/OVMF_CODE_4M.fd, is never written."""
    farm = build_farm(run)
    status, lines, errors = tools_run(run, "--flash", BUILD_DIR=farm)
    run.equal(status, 0, f"tools/run --flash's exit status ({errors}; {lines[-3:]})")
    booted = [line for line in lines if line.startswith("== booting OVMF from ")]
    run.expect(booted and re.match(r"== booting OVMF from \S*/run\.d/[^/ ]+/flash/OVMF_CODE_4M\.fd ", booted[0]),
               f"tools/run --flash booted {booted}")
    run.expect(not os.path.exists(os.path.join(farm, "flash")), "tools/run --flash wrote into the build's flash/")


def run_vm_outcomes(run):
    """tools/run --vm --secure-boot boots the VM flash on the Secure Boot
    build and publishes; two sockets keep the hypervisor's records, exit
    status 3."""
    status, lines, errors = tools_run(run, "--vm", "--secure-boot", FIRMWARE_ACCEL="tcg")
    run.equal(status, 0, f"tools/run --vm --secure-boot's exit status ({errors}; {lines[-3:]})")
    run.expect([line for line in lines if line.startswith("== booting ") and "Secure Boot on" in line],
               f"tools/run --vm --secure-boot did not say Secure Boot is on: {lines}")
    run.expect(lines and lines[-1].startswith("== published 4 records: "), f"its last line: {lines[-1:]}")
    status, lines, errors = tools_run(run, "--vm", "--smp", "2,sockets=2", FIRMWARE_ACCEL="tcg")
    run.equal((status, lines[-1:]), (3, ["== nothing published: 2 processor records (one a socket) were in the "
                                         "table, more than the block describes; the hypervisor's stay"]),
              "tools/run --vm with two sockets")


FAKE_QEMU = """#!/bin/sh
# Stands in for QEMU: under KVM it fails as this host's KVM does, or refuses
# its command line; under TCG it powers off at once.
echo "$*" >>"$0.calls"
case "$*" in
  *"-accel kvm"*)
    case $FAKE_QEMU in
      kvm) echo "KVM internal error. Suberror: 1" >&2; echo "extra data[0]: 0x1" >&2; exec sleep 30 ;;
      warned) echo "qemu-system-x86_64: warning: This family of AMD CPU doesn't support hyperthreading(2)" >&2
              echo "Please configure -smp options properly or try enabling topoext feature." >&2
              echo "KVM internal error. Suberror: 1" >&2
              echo "emulation failure" >&2
              echo "RAX=0000000000000000 RBX=0000000000000000 RCX=0000000000000000" >&2; exec sleep 30 ;;
      usage) echo "qemu-system-x86_64: warning: host doesn't support requested feature" >&2
             echo "qemu-system-x86_64: -drive file=x: Could not open 'x': No such file or directory" >&2; exit 1 ;;
    esac ;;
esac
exit 0
"""


def run_messages(run):
    """What the runs say, against a stand-in for QEMU: KVM failing is shown
    with QEMU's own first error line before TCG takes over, on the CPU model
    TCG runs; QEMU refusing its command line is no KVM failure: no second
    boot, and the reason is QEMU's line; Linux's count of cores reads right
    for one."""
    import kernel
    import run_firmware
    import run_vm
    folder = os.path.join(run.work, "bin")
    os.makedirs(folder, exist_ok=True)
    fake = os.path.join(folder, "qemu-system-x86_64")
    with open(fake, "w") as out:
        out.write(FAKE_QEMU)
    os.chmod(fake, 0o755)
    os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
    os.environ["QEMU"] = ovmf.QEMU = fake
    os.environ.pop("FIRMWARE_ACCEL", None)
    ovmf.kvm_usable = lambda: True
    disk = os.path.join(run.work, "disk")
    os.makedirs(disk, exist_ok=True)
    fell_back = ["KVM cannot run the firmware here (KVM internal error. Suberror: 1); starting again under TCG on "
                 "-cpu qemu64"]
    # A warning's own lines are passed over, and KVM's register dump is
    # named by its first line.
    for mode, machine, accels, said, why in (
            ("kvm", ovmf.DEFAULT_MACHINE, ["kvm", "tcg"], fell_back, ""),
            ("warned", ovmf.DEFAULT_MACHINE, ["kvm", "tcg"], fell_back, ""),
            ("warned", ovmf.Machine(cpu="host"), ["kvm"], [], " (QEMU: KVM internal error. Suberror: 1)"),
            ("usage", ovmf.DEFAULT_MACHINE, ["kvm"], [],
             " (QEMU: qemu-system-x86_64: -drive file=x: Could not open 'x': No such file or directory)")):
        os.environ["FAKE_QEMU"] = mode
        if os.path.exists(fake + ".calls"):
            os.remove(fake + ".calls")
        vars_path = fresh_vars(run, ovmf.PLAIN, mode)
        lines = []
        result = ovmf.boot(disk, vars_path, run.work, timeout=20, name=mode, machine=machine,
                           progress=lambda seconds, line: lines.append(line))
        with open(fake + ".calls") as calls:
            started = [re.search(r"-accel (\w+)", line)[1] for line in calls]
        run.equal(started, accels, f"the accelerators QEMU started under ({mode})")
        run.equal([line for line in lines if not line.startswith("QEMU started")], said, f"the boot's lines ({mode})")
        run.equal(run_firmware.qemu_said(result), why, f"the reason tools/run gives ({mode})")
    for cores, said in (("1", "1 core a package"), ("2", "2 cores a package")):
        view = kernel.View(f"{kernel.MARK} begin cpuinfo\n{kernel.MARK} line processor\t: 0\n"
                           f"{kernel.MARK} line cpu cores\t: {cores}\n{kernel.MARK} end cpuinfo\n")
        run.expect(run_vm.linux_view(view).endswith(said), f"Linux's view: {run_vm.linux_view(view)}")
    for case, expected in LINUX_COUNTS.items():
        run.equal(run_vm.linux_counts(linux_view_of(*case), COUNTED_RECORDS), expected, f"Linux's counts ({case[0]})")


def linux_view_of(vendor, cores, threads, l1_data_ways):
    """What the init program reports of a socket of cores x threads: an L1
    data cache a thread with those ways, an L2 a core, an L3 the socket."""
    import kernel
    cpus = cores * threads
    lines = [f"line vendor_id\t: {vendor}", "line flags\t: fpu lm"]
    files = []
    for cpu in range(cpus):
        core = cpu // threads
        base = f"line /sys/devices/system/cpu/cpu{cpu}/"
        files += [f"{base}topology/{name}:{value}" for name, value in (("physical_package_id", 0), ("die_id", 0),
                                                                        ("core_id", core))]
        siblings = f"{core * threads}-{core * threads + threads - 1}"
        for index, (level, kind, size, ways, shared) in enumerate((
                (1, "Data", "32K", l1_data_ways, str(cpu)), (2, "Unified", "1024K", 16, siblings),
                (3, "Unified", "8192K", 16, f"0-{cpus - 1}"))):
            files += [f"{base}cache/index{index}/{name}:{value}" for name, value in (
                ("level", level), ("type", kind), ("size", size), ("ways_of_associativity", ways),
                ("shared_cpu_list", shared))]
    serial = "\n".join([f"{kernel.MARK} begin cpuinfo", *(f"{kernel.MARK} {line}" for line in lines),
                        f"{kernel.MARK} end cpuinfo", f"{kernel.MARK} begin cpus",
                        *(f"{kernel.MARK} {line}" for line in files), f"{kernel.MARK} end cpus"]) + "\n"
    return kernel.View(serial)


def counted_record(kind, socket, fields):
    formatted = bytearray(0x30 if kind == 4 else 0x13)
    formatted[0], formatted[4] = kind, 1
    for at, value, size in fields:
        formatted[at:at + size] = value.to_bytes(size, "little")
    return ovmf.Structure(kind, 0, bytes(formatted), [socket], len(formatted) + len(socket) + 2)


# The driver's records for a socket of 2 cores of 2 threads: the L1 the four
# threads' 32 KiB, 8-way (0x07), the L2 the two cores' 1 MiB, 16-way (0x08).
COUNTED_RECORDS = [counted_record(7, "L1 CACHE", ((0x09, 128, 2), (0x12, 0x07, 1))),
                   counted_record(7, "L2 CACHE", ((0x09, 2048, 2), (0x12, 0x08, 1))),
                   counted_record(4, "P0", ((0x23, 2, 1), (0x25, 4, 1)))]
LINUX_COUNTS = {
    ("GenuineIntel", 2, 2, 8): [
        "== Linux counts 1 package, 2 cores, 4 threads; P0: 2 cores, 4 threads",
        "== Linux's L1: 4 data of 32 KiB, 8-way, one a thread: 128 KiB a package; the L1 record: 128 KiB, 8-way",
        "== Linux's L2: 2 unified of 1024 KiB, 16-way, one a core: 2048 KiB a package; the L2 record: 2048 KiB, 16-way",
        "== Linux's L3: 1 unified of 8192 KiB, 16-way, one a package: 8192 KiB a package; no L3 record",
        "== note: Linux's L1 is one a thread, as QEMU's CPUID gives each thread its own (where a core's threads share "
        "one on a real part); the record counts them as Linux does"],
    # Without topology extensions Linux shows 8 ways as 16.
    ("AuthenticAMD", 4, 1, 16): [
        "== Linux counts 1 package, 4 cores, 4 threads; P0: 2 cores, 4 threads",
        "== Linux's L1: 4 data of 32 KiB, 16-way, one a core: 128 KiB a package; the L1 record: 128 KiB, 8-way",
        "== Linux's L2: 4 unified of 1024 KiB, 16-way, one a core: 4096 KiB a package; the L2 record: 2048 KiB, "
        "16-way, not Linux's 4096 KiB",
        "== Linux's L3: 1 unified of 8192 KiB, 16-way, one a package: 8192 KiB a package; no L3 record",
        "== note: Linux's 16 ways for an L1 are CPUID's 8: without topology extensions Linux reads leaf 80000005h's "
        "ways through leaf 80000006h's code table"],
}


def run_vm_capture(run):
    """tools/run --vm --capture FILE: the capture app takes the CPUID
    service's block on the VM flash; it previews with the CPU's processor and
    two caches, and tools/run --block replays it with the same records."""
    captured = os.path.join(run.work, "vm.bin")
    cpu, smp = "Skylake-Client", "4,sockets=1,cores=2,threads=2"
    status, lines, errors = tools_run(run, "--vm", "--capture", captured, "--cpu", cpu, "--smp", smp)
    run.equal(status, 0, f"tools/run --vm --capture's exit status ({errors})")
    run.equal(lines[-1], f"== captured {os.path.getsize(captured)} bytes into {captured}",
              "tools/run --vm --capture's last line")
    run.equal(warnings(errors), [], "tools/run --vm --capture's warnings")
    preview = subprocess.run([run.image("preview"), captured], capture_output=True, text=True)
    run.equal(preview.returncode, 0, f"tools/preview of the VM's block ({preview.stderr})")
    run.expect("Records published: 3" in preview.stdout, f"tools/preview of the VM's block:\n{preview.stdout}")
    version = re.search(r"^\tVersion: (.*)$", preview.stdout, re.M)
    run.expect(version and "Skylake" in version[1], f"the VM block's version: {version and version[1]}")

    status, lines, errors = tools_run(run, "--block", captured)
    run.equal(status, 0, f"tools/run --block's exit status on the VM's block ({errors})")
    table = last_run_table(run)
    expect_decodes_cleanly(run, table)
    p0 = table.find(4, "P0")
    run.equal((len(p0), p0[0].fields.get("Version") if p0 else None), (1, version[1]), "P0 replayed")
    run.equal((p0[0].fields.get("Core Count"), p0[0].fields.get("Thread Count")), ("2", "4"), "P0's counts replayed")



def run_vm_flash(run):
    """tools/run --vm writes the VM flash only when it is missing or older
    than a file it is made of. In a build folder of its own (links to the
    build's files, its own flash/), so no other run's flash is in the way;
    the boots go to a stand-in for QEMU, which powers off at once."""
    farm = build_farm(run)
    bin_folder = os.path.join(run.work, "bin")
    os.makedirs(bin_folder, exist_ok=True)
    with open(os.path.join(bin_folder, "qemu-system-x86_64"), "w") as out:
        out.write(FAKE_QEMU)
    os.chmod(os.path.join(bin_folder, "qemu-system-x86_64"), 0o755)
    environment = {"BUILD_DIR": farm, "PATH": bin_folder + os.pathsep + os.environ["PATH"],
                   "QEMU": os.path.join(bin_folder, "qemu-system-x86_64"), "FIRMWARE_ACCEL": "tcg"}
    image = os.path.join(farm, "flash", "vm", "OVMF_CODE_4M.fd")

    def flash_lines():
        status, lines, errors = tools_run(run, "--vm", **environment)
        return [line for line in lines if line.startswith(("== tools/flash", f"== {image} is up to date"))]

    run.equal(flash_lines(), [f"== tools/flash --vm --out {image}"], "tools/run --vm with no VM flash")
    written = os.stat(image).st_mtime_ns
    run.equal(flash_lines(), [f"== {image} is up to date (tools/flash --vm --out {image})"],
              "tools/run --vm with nothing changed")
    run.equal(os.stat(image).st_mtime_ns, written, "the VM flash's time after a run with nothing changed")
    os.utime(image, ns=(0, 0))
    run.equal(flash_lines(), [f"== tools/flash --vm --out {image}"], "tools/run --vm with a VM flash older than "
              "its files")


def run_comma(run):
    """A comma in the run folder and in the build folder's path (here a link
    to the build) reaches QEMU doubled, as its options need: the run
    publishes."""
    linked = os.path.join(run.work, "build,linked")
    if not os.path.islink(linked):
        os.symlink(run.build, linked)
    status, lines, errors = tools_run(run, BUILD_DIR=linked, RUN_DIR=os.path.join(run.work, "run,with,commas"))
    run.equal(status, 0, f"tools/run's exit status with commas in its folders ({errors}; {lines[-3:]})")
    records = 4 if run.main_l3 else 3
    run.expect(lines[-1].startswith(f"== published {records} records: "), f"tools/run's last line: {lines[-1]}")


def shown_versions(lines):
    """The Version of each processor record with socket P0 in tools/run's
    dmidecode view, and the dump file the view names."""
    dump = next((line.split()[3] for line in lines if line.startswith("== dmidecode --from-dump ")), None)
    records = "\n".join(lines).split("\n\n")
    versions = [re.search(r"^\tVersion: (.*)$", record, re.M) for record in records
                if "\tSocket Designation: P0\n" in record + "\n"]
    return [version[1] if version else None for version in versions], dump


def run_side_by_side(run):
    """Two tools/run in one build folder, the second started a second after
    the first: each boots in a folder of its own and shows its own block's
    records, and the run folder's link names the later one's."""
    env = dict(os.environ, BUILD_DIR=run.build, RUN_DIR=os.path.join(run.work, "run"))
    command = os.path.join(SOURCE, "tools", "run")
    first = subprocess.Popen([command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    time.sleep(1)
    second = subprocess.Popen([command, "EmptyVersion"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env)
    dumps = {}
    for name, process, version in (("tools/run", first, example_version(run)),
                                   ("tools/run EmptyVersion", second, "Not Specified")):
        out, errors = process.communicate(timeout=600)
        lines = out.splitlines()
        run.equal(process.returncode, 0, f"{name}'s exit status ({errors.strip()}; {lines[-3:]})")
        versions, dumps[name] = shown_versions(lines)
        run.equal(versions, [version], f"{name}'s P0 version")
    run.expect(dumps["tools/run"] != dumps["tools/run EmptyVersion"], f"both runs showed the dump {dumps['tools/run']}")
    latest = os.path.join(run.work, "run")
    run.equal(os.path.realpath(os.path.join(latest, "smbios.dump")),
              os.path.realpath(os.path.join(SOURCE, dumps["tools/run EmptyVersion"] or "")),
              "the dump the run folder's link names")


RUN = {"side-by-side": run_side_by_side, "cases": run_cases, "flash-own": run_flash_own,
       "vm-outcomes": run_vm_outcomes, "block": run_block, "capture": run_capture, "refusals": run_refusals, "messages": run_messages,
       "vm-capture": run_vm_capture, "vm-flash": run_vm_flash, "comma": run_comma,
       "capture-warnings": run_capture_warnings}


def flash_file_forms(run):
    """The driver's file as taken out of a volume of erase polarity 1 (State
    0xF8; the build writes GenFfs's 0x07) and the platform's asking for 4 KiB
    data alignment: the dispatcher starts both, and the records are as
    always."""
    forms = os.path.join(run.work, "forms")
    os.makedirs(forms, exist_ok=True)
    driver = pi.ffs_from_path(run.image("ProcessorSmbiosDxe.ffs"))
    platform = pi.ffs_from_path(run.image("TestPlatform.ffs"))
    files = {"ProcessorSmbiosDxe.ffs": driver.bytes_for(1),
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


def flash_vm_secure_boot(run):
    """tools/flash --vm --secure-boot: the VM flash on OVMF's Secure Boot
    build, booted with the variable store it names. Secure Boot is on: the
    unsigned driver from the disk is refused and only the signed runner
    starts; the three files in flash are trusted as they are, and the CPUID
    service's block gives the one processor record, linked to its caches."""
    out = os.path.join(run.work, "flash", "OVMF_CODE_4M.secboot.fd")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    made = subprocess.run([os.path.join(SOURCE, "tools", "flash"), "--vm", "--secure-boot", "--out", out],
                          capture_output=True, text=True, env=dict(os.environ, BUILD_DIR=run.build))
    run.equal((made.returncode, made.stderr.strip()), (0, ""), "tools/flash's status and complaints")
    named = re.search(r"^variable store: (\S+), ", made.stdout, re.M)
    run.expect(named is not None, f"tools/flash named no variable store:\n{made.stdout}")
    firmware = ovmf.Firmware(out, named[1], True)
    disk = runner_only_disk(run, "disk", {"ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")},
                            runner=signed_images(run)["BootRunner.efi"])
    result = run.boot("vm-secure", disk, fresh_vars(run, firmware, "vm-secure"), firmware=firmware)
    refusal = re.search(r"^boot: load \\ProcessorSmbiosDxe\.efi: (.*)$", result.debug, re.M)
    run.expect(refusal is not None and refusal[1] in ("Access Denied", "Security Violation"),
               f"Secure Boot is off: the unsigned driver from the disk loaded: {refusal and refusal[1]}")
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    processors = [b for b in table.blocks if b.type == 4]
    run.equal([b.fields.get("Socket Designation") for b in processors], ["P0"], "the processor records")
    for level in (1, 2):
        cache = table.by_handle(processors[0].fields.get(f"L{level} Cache Handle", "0xFFFF"))
        run.expect(cache is not None and cache.fields.get("Socket Designation") == f"L{level} CACHE",
                   f"P0's L{level} link names no L{level} cache record")
    expect_descriptor_after_the_distributions(run, out, named[1])


DISTRIBUTION_DESCRIPTORS = "/usr/share/qemu/firmware"


def expect_descriptor_after_the_distributions(run, flash, store):
    """docs/vm.md's libvirt descriptor for this flash names its code image and
    the variable store tools/flash named, and sorts after every descriptor
    of the distribution's with Secure Boot and enrolled keys, so that a
    domain asking for those features alone still gets the distribution's
    firmware and keys."""
    with open(os.path.join(SOURCE, "docs", "vm.md"), encoding="utf-8") as doc:
        text = doc.read()
    found = re.search(r"`/etc/qemu/firmware/([^`/]+\.json)`:\n\n```json\n(.*?)\n```", text, re.S)
    run.expect(found is not None, "docs/vm.md gives no descriptor in /etc/qemu/firmware/")
    if found is None:
        return
    name, descriptor = found[1], json.loads(found[2])
    mapping = descriptor["mapping"]
    run.equal((os.path.basename(mapping["executable"]["filename"]), mapping["nvram-template"]["filename"]),
              (os.path.basename(flash), store), "the descriptor's code image and variable store")
    theirs = []
    for other in sorted(os.listdir(DISTRIBUTION_DESCRIPTORS)):
        with open(os.path.join(DISTRIBUTION_DESCRIPTORS, other), encoding="utf-8") as source:
            if {"secure-boot", "enrolled-keys"} <= set(json.load(source).get("features", [])):
                theirs.append(other)
    run.expect(theirs, f"no descriptor in {DISTRIBUTION_DESCRIPTORS} has Secure Boot with enrolled keys")
    run.equal([other for other in theirs if other > name], [], f"the distribution's descriptors after {name}")


FLASH = {"platform": flash_platform, "no-platform": flash_no_platform, "secure-boot": flash_secure_boot,
         "smbios3": flash_smbios3, "file-forms": flash_file_forms, "vm-secure-boot": flash_vm_secure_boot}


# The C platform (platform/) with the shipped driver: the table adapter on the
# firmware's EFI_SMBIOS_PROTOCOL and the static processor information service.
KIT_DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe")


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


# What the adapter runner reports of each step of the VM policy: its status,
# whether QEMU's processor record is still there, and how many processor
# records the table holds. The record goes only once a replacement is in.
POLICY_STEPS = [
    ("loaded", "Success", "present", 1),
    ("size query", "Buffer Too Small", "present", 1),
    ("hand-over", "Success", "present", 1),
    ("cache record", "Success", "present", 1),
    ("other record", "Success", "present", 1),
    ("malformed processor record", "Invalid Parameter", "present", 1),
    ("processor record the firmware refuses", "Out of Resources", "present", 1),
    ("driver, second allocation failing", "Success", "present", 1),
    ("driver, fourth allocation failing", "Success", "present", 1),
    ("driver", "Success", "gone", 1),
]


def scenario_adapter(run):
    """The C platform's adapter and CPUID service loaded from the disk and
    driven by a caller of both protocols on OVMF's own EFI_SMBIOS_PROTOCOL:
    the VM policy step by step, then the shipped driver; a reservation
    against another producer, and one never used at ReadyToBoot; strings
    with the table at SMBIOS 2.6."""
    disk = ovmf.make_disk(os.path.join(run.work, "disk"), {
        "SmbiosTableAdapterDxe.efi": run.image("SmbiosTableAdapterDxe.efi"),
        "CpuidProcessorInfoDxe.efi": run.image("CpuidProcessorInfoDxe.efi"),
        "ProcessorSmbiosDxe.efi": run.image("ProcessorSmbiosDxe.efi")}, runner=run.image("AdapterRunner.efi"))
    result = run.boot("adapter", disk, fresh_vars(run, ovmf.PLAIN, "adapter"))
    for image in ("SmbiosTableAdapterDxe.efi", "CpuidProcessorInfoDxe.efi"):
        run.expect(f"boot: start \\{image}: Success" in result.debug, f"{image} did not start")
    steps = [tuple(found.groups()) for found in
             re.finditer(r"^adapter: ([^:\n]+): ([^;\n]+); hypervisor record (\w+); processor records (\d+)$",
                         result.debug, re.M)]
    run.equal([(step, status, record, int(count)) for step, status, record, count in steps], POLICY_STEPS,
              "the VM policy's steps (step, status, QEMU's record, processor records)")

    reservation = re.search(r"^adapter: reservation 0x(\w+): placeholder type (\d+) length (\d+); another "
                            r"producer's Add 0x(\w+) (\w+); AddRecordWithHandle (\w+); type (\d+) there$",
                            result.debug, re.M)
    run.expect(reservation is not None, "the runner reported no reservation")
    reserved, placeholder, length, other, other_status, status, landed = reservation.groups()
    run.equal((int(placeholder), int(length)), (126, 4), "the reservation's structure (type, length)")
    run.equal(other_status, "Success", "another producer's Add")
    run.expect(int(other, 16) != int(reserved, 16), f"another producer was given the reserved handle 0x{reserved}")
    run.equal((status, int(landed)), ("Success", 7), "the cache record under the reserved handle")
    ready = re.search(r"^adapter: ready to boot: (\w+); reservation 0x\w+ type (\d+) before, (\w+) after$",
                      result.debug, re.M)
    run.expect(ready is not None, "the runner reported no ReadyToBoot")
    run.equal(ready.groups(), ("Success", "126", "gone"), "a reservation never used, at ReadyToBoot")

    # PI has EFI_SMBIOS_PROTOCOL called below TPL_NOTIFY. Every call the
    # adapter makes to it comes at TPL_CALLBACK; the CPUID service's (its
    # walk for QEMU's record at the caller's TPL, its removal of it in a
    # notification) below TPL_NOTIFY.
    calls = re.search(r"^adapter: SMBIOS calls: (.*)$", result.debug, re.M)
    run.expect(calls is not None, "the runner reported no SMBIOS calls")
    seen = {caller: {} for caller in ("adapter", "service")}
    for caller, member, count, tpls in re.findall(r"(\w+) (\w+) (\d+)(?: at TPL (\d+(?:,\d+)*))?", calls[1]):
        if int(count) > 0:
            seen[caller][member] = [int(tpl) for tpl in tpls.split(",")]
    run.equal(seen["adapter"], {"Add": [8], "Remove": [8], "GetNext": [8]},
              f"the TPLs of the adapter's calls to EFI_SMBIOS_PROTOCOL (TPL_CALLBACK is 8): {calls[1]}")
    run.equal(sorted(seen["service"]), ["GetNext", "Remove"], f"the CPUID service's calls: {calls[1]}")
    run.expect(all(tpl < 16 for tpls in seen["service"].values() for tpl in tpls),
               f"the CPUID service called EFI_SMBIOS_PROTOCOL at TPL_NOTIFY (16) or above: {calls[1]}")

    # The adapter raised the TPL to TPL_CALLBACK for each of its operations
    # called below it (the steps make 9: three reservations, two adds at a
    # reserved handle, four other adds; the release at ReadyToBoot runs in a
    # notification at TPL_CALLBACK), and nothing it called, OVMF's SMBIOS
    # protocol included, asked for a lower one from there.
    tpl = re.search(r"^adapter: RaiseTPL calls (\d+), the adapter's from below TPL_CALLBACK to it (\d+), below the "
                    r"current TPL (\d+)$", result.debug, re.M)
    run.expect(tpl is not None, "the runner reported no RaiseTPL calls")
    run.equal(int(tpl[2]), 9, "the adapter's operations raised to TPL_CALLBACK")
    run.equal(int(tpl[3]), 0, "RaiseTPL calls below the current TPL during the adapter's operations")

    # OVMF's Add at 2.6 takes 63 characters and refuses 64; the adapter cuts
    # a longer string to 63.
    run.expect("adapter: strings at SMBIOS 2.6: the firmware's Add of 63 characters Success; the firmware's Add "
               "of 64 characters Invalid Parameter; the adapter's AddRecord of 76 characters Success, stored 63"
               in result.debug, "strings at SMBIOS 2.6:\n" + "\n".join(result.debug_lines("adapter: strings")))

    # What stays is QEMU's table with the driver's records in place of its
    # processor record: no placeholder, no record of the steps.
    table = run.table(result)
    expect_decodes_cleanly(run, table)
    walked = ovmf.structures(table.raw)
    handles = [structure.handle for structure in walked]
    run.equal(sorted({h for h in handles if handles.count(h) > 1}), [], "handles used twice")
    run.equal([s.handle for s in walked if s.type in (126, 0x80, 0x81, 0x82)], [], "structures the steps left")
    processors = [s for s in walked if s.type == 4]
    p0 = table.find(4, "P0")
    run.equal((len(processors), len(p0)), (1, 1), "processor records, and those with socket P0")
    # The CPUID service describes QEMU's level-3 cache, which the L3 image
    # publishes too.
    levels = (1, 2, 3) if run.main_l3 else (1, 2)
    for level in levels:
        cache = table.by_handle(p0[0].fields.get(f"L{level} Cache Handle", "0xFFFF"))
        run.expect(cache is not None and cache.type == 7, f"P0's L{level} link names no cache record")
    run.equal(len([s for s in walked if s.type == 7]), len(levels), "cache records")


# Each scenario takes the run and its variant, if it has one.
SCENARIOS = {
    "block": scenario_block,
    "shell-load": lambda run, _: scenario_shell_load(run),
    "driver-option": lambda run, _: scenario_driver_option(run),
    "capture": lambda run, _: scenario_capture(run),
    "faults": scenario_faults,
    "l3": lambda run, case: scenario_block(run, case, L3_IMAGE),
    "secure-boot": scenario_secure_boot,
    "flash": lambda run, variant: FLASH[variant](run),
    "run": lambda run, variant: RUN[variant](run),
    "kit": lambda run, variant: KIT[variant](run),
    "adapter": lambda run, _: scenario_adapter(run),
}


if __name__ == "__main__":
    sys.exit(main(__doc__, SCENARIOS))
