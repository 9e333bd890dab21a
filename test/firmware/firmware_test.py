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
    firmware_test.py --build DIR --work DIR flash platform|no-platform|secure-boot|smbios3|file-forms
    firmware_test.py --build DIR --work DIR run block|capture
    firmware_test.py --build DIR --work DIR kit disk|flash|flash-smbios3
"""

import difflib
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import field_table  # noqa: E402
from harness import (EXAMPLE_VERSION, L3_IMAGE, SOURCE, Table, block_empty_version, block_example,  # noqa: E402
                     block_short, block_version_without_nul, block_without_l3, block_zeroed_l2, boot_runner_disk, cpu_vendor, driver_records,
                     expect_decodes_cleanly, expect_dispatched_in_order, expect_nothing_published,
                     expect_block_in_runtime_memory, expect_published, flash_firmware, fresh_vars, line_index, main,
                     ovmf, runner_only_disk, signed_images)
import pi_firmware as pi  # noqa: E402  (tools/lib, on the path the harness set)

BLOCKS = {
    "Example": ("TestPlatform.efi", block_example),
    "EmptyVersion": ("TestPlatformEmptyVersion.efi", block_empty_version),
    "VersionWithoutNul": ("TestPlatformVersionWithoutNul.efi", block_version_without_nul),
    "ShortBlock": ("TestPlatformShortBlock.efi", block_short),
    "ZeroedL2": ("TestPlatformZeroedL2.efi", block_zeroed_l2),
    "ShortL3": ("TestPlatformShortL3.efi", block_without_l3),
    "ZeroedL3": ("TestPlatformZeroedL3.efi", block_without_l3),
}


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
    ("Normal", 0, "refuse", N) for those whose N-th add the table refuses."""
    cases = {}
    current = None
    for line in debug.splitlines():
        if begin := re.fullmatch(r"case begin (\w+) fail (\d+)(?: refuse (\d+))?( exhausted)?", line):
            current = {"allocations": [], "records": [], "other": [], "ended": False}
            cases[(begin[1], int(begin[2])) + (("refuse", int(begin[3])) if begin[3] else ())
                  + (("exhausted",) if begin[4] else ())] = current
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


def fault_problems(case, report, reference, l3=False):
    behaviour, failing = case
    levels = cache_levels(behaviour, l3)
    reference = reference if levels == 3 or not l3 else without_l3(reference)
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
    """With every free handle held by the platform, the driver runs as without
    faults, but ReserveHandle gives it 0xFFFF, which AddRecordWithHandle
    refuses, and AddRecord finds no handle: all three records are refused,
    none names a handle, and the table is as it was."""
    if not report["ended"] or report["other"]:
        return [f"did not run to its end: {report['other']}"]
    problems = []
    if report.get("status") != "Success":
        problems.append(f"entry point status {report.get('status')}, expected Success")
    allocations, _ = fault_expectation("Normal", 0, l3)
    if report["allocations"] != allocations:
        problems.append(f"allocations {report['allocations']}, expected {allocations}")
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


REFUSED_ADDS = range(1, 6)


def refusal_problems(refused, report, reference, l3=False):
    """The table refuses the driver's add number refused (past its last add:
    none): the driver goes on as without faults, the refused record is not
    in the table, and the processor record links no record for its level,
    never the refused record's handle."""
    if not report["ended"] or report["other"]:
        return [f"did not run to its end: {report['other']}"]
    problems = []
    if report.get("status") != "Success":
        problems.append(f"entry point status {report.get('status')}, expected Success")
    allocations, _ = fault_expectation("Normal", 0, l3)
    if report["allocations"] != allocations:
        problems.append(f"allocations {report['allocations']}, expected {allocations}")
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


def tools_run(run, *arguments):
    """tools/run as a user runs it, on this build with the scenario's own run
    folder; returns its exit status, its output's lines and its errors."""
    done = subprocess.run([os.path.join(SOURCE, "tools", "run"), *arguments], capture_output=True, text=True,
                          env=dict(os.environ, BUILD_DIR=run.build, RUN_DIR=os.path.join(run.work, "run")),
                          timeout=600)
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
    run.expect(re.search(rf"^platform: SMBIOS \S+, serving the File block of {len(block)} bytes; services installed: "
                         "Success$", table.boot.debug, re.M), "the platform did not serve the file's bytes")

    status, lines, errors = tools_run(run, "--block", path["short.bin"])
    run.equal(status, 1, "tools/run's exit status for a short block")
    run.equal(lines[-1], "== nothing published: the platform's block is 100 bytes, shorter than the 137 bytes the "
                         "driver reads", "tools/run's last line for a short block")

    for name, message in (("missing.bin", f"tools/run: no block file {run.work}/missing.bin"),
                          ("empty.bin", f"tools/run: the block file {path['empty.bin']} is empty"),
                          ("huge.bin", f"tools/run: the block file {path['huge.bin']} is 65537 bytes, more than "
                                       "the 65,536 a block may have")):
        status, lines, errors = tools_run(run, "--block", os.path.join(run.work, name))
        run.equal((status, errors.splitlines()[0] if errors else ""), (2, message), f"tools/run --block {name}")
        run.expect(not [line for line in lines if line.startswith(("== build", "== booting"))],
                   f"tools/run --block {name} built or booted: {lines}")


def run_capture(run):
    """tools/run --capture FILE: the capture app in the shell, on a FAT image,
    captures the Example block byte for byte; tools/run --block then replays
    the capture with the Example's records."""
    captured = os.path.join(run.work, "captured.bin")
    with open(captured, "wb") as stale:
        stale.write(b"\xEE" * 4096)
    status, lines, errors = tools_run(run, "--capture", captured)
    run.equal(status, 0, f"tools/run --capture's exit status ({errors})")
    run.equal(lines[-1], f"== captured 151 bytes into {captured}", "tools/run --capture's last line")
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


RUN = {"block": run_block, "capture": run_capture}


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
    links = {level: int.from_bytes(p0.formatted[0x18 + 2 * level:0x1A + 2 * level], "little") for level in (1, 2, 3)}
    # A level without a record (L3 in the default image) is no link.
    links = {level: handle for level, handle in links.items() if handle != field_table.NO_RECORD or level < 3}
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
}


if __name__ == "__main__":
    sys.exit(main(__doc__, SCENARIOS))
