# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot-and-check harness the firmware, debug-port, OS and VM test
scripts share: one run of boots whose failures name their logs, the
firmware's table as dmidecode and the raw bytes show it, what the driver's
records must look like, the disks, variable stores, signed images and flash
images the boots take, and the command line every script has. Each script is a table of
scenarios over this module; no script imports another."""

import argparse
import os
import re
import subprocess
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
import field_table  # noqa: E402  (test/lib, beside this file)
import kernel  # noqa: E402
import ovmf  # noqa: E402

# From test/platform/TestPlatform.h.
FULL_VERSION_AREA = "Example processor whose version text fills every byte of its 77-byte area ##!"
VENDORS = {"AuthenticAMD", "GenuineIntel", "HygonGenuine", "CentaurHauls", "  Shanghai  "}

# What dmidecode prints when a structure's bytes do not hold together.
BROKEN = ("<BAD INDEX>", "Invalid entry length", "DMI table is broken", "Wrong DMI structures", "<TRUNCATED>")

BOOT_TIMEOUT = 60
LINUX_BOOT_TIMEOUT = 300
# The status a test exits with when it cannot run here; CTest reports it as
# skipped.
SKIPPED = 77


class Failed(Exception):
    pass


class Skipped(Exception):
    """The scenario cannot run on this machine; the message says why."""


class Run:
    """One scenario's boots; every failure names the logs to read."""

    def __init__(self, build, work):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        os.makedirs(self.work, exist_ok=True)
        self.boots = []
        # Whether the build's ProcessorSmbiosDxe.efi is the L3 image
        # (-DPROCESSOR_SMBIOS_L3=ON); build/l3/ holds it either way.
        self.main_l3 = built_with_l3(self.build)

    def image(self, name):
        return os.path.join(self.build, name)

    def boot(self, name, disk, vars_path, firmware=ovmf.PLAIN, answers=None, machine=ovmf.DEFAULT_MACHINE,
             progress=None):
        result = ovmf.boot(disk, vars_path, self.work, firmware=firmware, timeout=BOOT_TIMEOUT,
                           answers=answers, name=name, machine=machine, progress=progress)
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


    def linux_boot(self, entry_point, kernel_image, initrd, flash=False, l3=False):
        """The first stage, the platform and the driver (the build's image, or
        with l3 the L3 image; from the disk, or from a flash image that
        tools/flash builds), then Linux; checks that each ran."""
        driver = os.path.join("l3", "ProcessorSmbiosDxe") if l3 else "ProcessorSmbiosDxe"
        if flash:
            # The dispatcher runs both before the first stage starts.
            firmware = flash_firmware(self, ovmf.PLAIN, driver + ".ffs", "TestPlatform.ffs")
            images = {}
        else:
            firmware = ovmf.PLAIN
            images = {"Platform.efi": self.image("TestPlatform.efi"),
                      "ProcessorSmbiosDxe.efi": self.image(driver + ".efi")}
        name = f"linux{entry_point}" + ("-flash" if flash else "") + ("-l3" if l3 else "")
        result = kernel.boot(self.work, self.image("OsBoot.efi"), kernel_image, initrd, images,
                             entry_point=entry_point, firmware=firmware, timeout=LINUX_BOOT_TIMEOUT, name=name)
        self.boots.append((name, result.boot))
        print(f"{name}: {result.boot.seconds:.1f}s under {result.boot.accel.upper()}, "
              + ", ".join(f"{stage} at {seconds:.1f}s" for stage, seconds in result.times.items()), flush=True)
        self.expect(not result.boot.timed_out, f"the machine did not power off within {LINUX_BOOT_TIMEOUT}s")
        if flash:
            self.expect("boot: load \\Platform.efi" not in result.boot.debug and
                        "boot: load \\ProcessorSmbiosDxe.efi" not in result.boot.debug,
                        "the first stage loaded the platform or the driver by hand")
            self.expect("platform: GetInfo" in result.boot.debug, "the dispatcher did not start the driver")
        else:
            self.expect("boot: start \\ProcessorSmbiosDxe.efi: Success" in result.boot.debug,
                        "the driver did not start")
        self.expect(result.view.seen_init, "the kernel never ran the init program")
        self.expect(result.view.powered_off, "the init program did not finish its report")
        return result


def built_with_l3(build):
    """Whether the build in folder build was configured with
    PROCESSOR_SMBIOS_L3 on, from its CMake cache."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            setting = re.search(r"^PROCESSOR_SMBIOS_L3:BOOL=(.*)$", cache.read(), re.M)
    except OSError:
        return False
    return bool(setting) and setting[1].strip().upper() in ("ON", "1", "TRUE", "YES", "Y")


def example_block(run):
    """The Example block as the test platform serves it: build/ExampleBlock.bin,
    written from the one definition the platform is built from, so the
    expectations follow the example when it changes."""
    with open(run.image("ExampleBlock.bin"), "rb") as source:
        return source.read()


def example_version(run):
    return field_table.block_version(example_block(run))


def with_version_area(block, area):
    """block with its version area replaced by area, padded with NULs."""
    start, size = field_table.VERSION_AREA
    return block[:start] + area.encode("latin-1").ljust(size, b"\0")[:size] + block[start + size:]


# The L3 image, beside the build's own (which is the L3 image too with
# PROCESSOR_SMBIOS_L3 on).
L3_IMAGE = os.path.join("l3", "ProcessorSmbiosDxe.efi")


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


def linux_table(run, name, dump, boot):
    """The table Linux read (dump, as kernel's View gives it), kept as
    NAME.smbios.dump; dmidecode must read it without a complaint and
    decode it cleanly."""
    path = os.path.join(run.work, f"{name}.smbios.dump")
    with open(path, "wb") as out:
        out.write(dump)
    decoded = subprocess.run(["dmidecode", "--from-dump", path], capture_output=True, text=True)
    run.equal((decoded.returncode, decoded.stderr.strip()), (0, ""), f"dmidecode --from-dump {path}")
    table = Table(path, dump, boot)
    expect_decodes_cleanly(run, table)
    return table


def expect_published(run, table, block=None, l3=None):
    """The driver's records, as dmidecode decodes the firmware's table: three,
    or with l3 (the L3 image; default: whether the build's image is it) four,
    the "L3 CACHE" record after "L2 CACHE" and linked. Without l3 there is no
    level-3 record and its link is Not Provided, whatever the block holds.
    Every field is what docs/platform.md's field table makes of block (default:
    the Example block). Returns the processor record and the L1 and L2 cache
    records."""
    l3 = run.main_l3 if l3 is None else l3
    block = example_block(run) if block is None else block
    version = field_table.block_version(block)
    processors = table.find(4, "P0")
    run.equal(len(processors), 1, "processor records with socket P0")
    p0 = processors[0].fields

    vendor = cpu_vendor(run, table.boot)
    run.expect(vendor in VENDORS, f"the CPU reports an unexpected vendor {vendor!r}")
    run.equal(p0.get("Manufacturer"), vendor, "P0 Manufacturer")
    run.equal(p0.get("Version"), version or "Not Specified", "P0 Version")
    if not l3:
        run.equal(p0.get("L3 Cache Handle"), "Not Provided", "P0 L3 Cache Handle")

    caches = []
    levels = (("L1 CACHE", "L1 Cache Handle"), ("L2 CACHE", "L2 Cache Handle"))
    levels += (("L3 CACHE", "L3 Cache Handle"),) if l3 else ()
    for level, link in levels:
        run.expect(re.fullmatch(r"0x[0-9A-F]{4}", p0.get(link, "")), f"P0 {link} names no record: {p0.get(link)}")
        cache = table.by_handle(p0[link])
        run.expect(cache is not None, f"P0 {link} {p0[link]} names no record in the table")
        run.equal((cache.type, cache.fields.get("Socket Designation")), (7, level), f"the record P0's {link} names")
        run.equal(table.structures[cache.handle].size, 29, f"{level} record length")
        caches.append(cache)

    record = table.structures[processors[0].handle]
    run.equal(record.size, 66 + len(version) if version else 65, "P0 record length")
    expect_fields(run, table, record, {level: cache.handle for level, cache in enumerate(caches, 1)}, block, vendor)
    run.equal([len(table.find(7, name)) for name in ("L1 CACHE", "L2 CACHE", "L3 CACHE")], [1, 1, int(l3)],
              "L1, L2 and L3 cache records of the driver")

    # The cache records reach the table first, in level order, under the
    # handles the processor record names.
    adds = [re.sub(r": Success$", "", line) for line in table.boot.debug_lines("platform: AddRecord")]
    run.equal(adds, [f"platform: AddRecordWithHandle type 7 length 29 handle {cache.handle:#06x}" for cache in caches]
              + [f"platform: AddRecord type 4 length {record.size} handle {record.handle:#06x}"],
              "the adds the platform saw")
    return processors[0], caches[0], caches[1]


def expect_l3_published(run, table):
    """The L3 image's level-3 record of the Example block, as dmidecode decodes
    it (expect_published checks its bytes): a level-3 cache."""
    p0 = table.find(4, "P0")[0].fields
    l3 = table.by_handle(p0["L3 Cache Handle"])
    run.expect(l3.fields.get("Configuration", "").endswith("Level 3"),
               f"L3 CACHE Configuration: {l3.fields.get('Configuration')!r}")
    return l3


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


def expect_kit_records(run, table):
    """The records of the C platform's static variant (the table adapter,
    the static processor information service, the driver): the table as
    published, its end-of-table structure included, uses no handle twice;
    the driver's records hold, field by field, what the field table of
    docs/platform.md says for the static block."""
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
    for level, handle in links.items():
        cache = table.structures.get(handle)
        run.expect(cache is not None and cache.type == 7, f"P0's L{level} link {handle:#06x} names no cache record")
    expect_fields(run, table, p0, links, block, cpu_vendor(run, table.boot))
    run.equal(p0.size, 66 + len(field_table.block_version(block)), "P0 record length")


def expect_fields(run, table, p0, links, block, vendor):
    """The processor record p0 and the cache records links names (by level)
    hold, field by field, what the field table of docs/platform.md says for
    block."""
    rows = field_table.read_rows()
    problems = field_table.field_problems(rows, 4, p0.formatted, p0.strings, p0.handle, 0, block, links, vendor)
    for level, handle in links.items():
        cache = table.structures[handle]
        problems += field_table.field_problems(rows, 7, cache.formatted, cache.strings, handle, level, block, links,
                                               vendor)
    run.expect(not problems, "the records against docs/platform.md's field table:\n  " + "\n  ".join(problems))


def boot_runner_disk(run, name, platform, driver, runner=None):
    return ovmf.make_disk(os.path.join(run.work, name), {"Platform.efi": platform, "ProcessorSmbiosDxe.efi": driver},
                          runner=runner or run.image("BootRunner.efi"))


def fresh_vars(run, firmware, name):
    path = os.path.join(run.work, f"{name}.vars.fd")
    ovmf.fresh_vars(firmware, path)
    return path


# Each block the platform can serve, and what must come of it; l3: the
# driver booted is the L3 image.
def block_example(run, table, l3=None):
    l3 = run.main_l3 if l3 is None else l3
    expect_decodes_cleanly(run, table)
    expect_published(run, table, l3=l3)
    if l3:
        expect_l3_published(run, table)


def block_empty_version(run, table, l3=None):
    expect_decodes_cleanly(run, table)
    p0, _, _ = expect_published(run, table, block=with_version_area(example_block(run), ""), l3=l3)
    run.equal(table.structures[p0.handle].formatted[0x10], 0, "Processor Version string number")


def block_version_without_nul(run, table, l3=None):
    expect_decodes_cleanly(run, table)
    expect_published(run, table, block=with_version_area(example_block(run), FULL_VERSION_AREA), l3=l3)


def block_short(run, table, l3=None):
    expect_decodes_cleanly(run, table)
    expect_nothing_published(run, table)
    run.expect(any(line.startswith("platform: GetInfo selector 4 size 0 -> 100")
                   for line in table.boot.debug_lines("platform: GetInfo")),
               "the driver never asked the platform for the short block")


def block_zeroed_l2(run, table, l3=None):
    l2_handles = []
    processors = table.find(4, "P0")
    if processors and re.fullmatch(r"0x[0-9A-F]{4}", processors[0].fields.get("L2 Cache Handle", "")):
        l2_handles.append(int(processors[0].fields["L2 Cache Handle"], 16))
    # Zero is out of range for the enumerated fields; dmidecode says so of the
    # level-2 record and of nothing else.
    expect_decodes_cleanly(run, table, out_of_spec_allowed=l2_handles)
    block = bytearray(example_block(run))
    block[field_table.CACHE_ENTRY[2]:field_table.CACHE_ENTRY[2] + 14] = bytes(14)
    expect_published(run, table, block=bytes(block), l3=l3)


def block_without_l3(run, table, l3=None):
    """A block whose level-3 entry the L3 image must leave out (150 bytes, or
    an entry of no size): L1, L2 and the processor record, L3 Not Provided."""
    expect_decodes_cleanly(run, table)
    expect_published(run, table, l3=False)


# Offsets in the processor record (include/SmbiosRecords.h).
SOCKET_DESIGNATION, L1_LINK, L2_LINK, L3_LINK = 0x04, 0x1A, 0x1C, 0x1E


def ours(run, structures, who, l3=None):
    """The driver's processor record and the cache records it links, by
    handle, in a table's structures: L1 and L2, and L3 with l3 (the L3
    image; default: whether the build's image is it)."""
    l3 = run.main_l3 if l3 is None else l3
    by_handle = {s.handle: s for s in structures}
    processors = [s for s in structures if s.type == 4 and s.string(s.formatted[SOCKET_DESIGNATION]) == "P0"]
    run.equal(len(processors), 1, f"processor records with socket P0 in {who}")
    p0 = processors[0]
    links = [int.from_bytes(p0.formatted[at:at + 2], "little") for at in (L1_LINK, L2_LINK, L3_LINK)]
    if not l3:
        run.equal(links[2], 0xFFFF, f"the L3 cache handle in {who}")
    caches = []
    for level, handle in (("L1 CACHE", links[0]), ("L2 CACHE", links[1]), ("L3 CACHE", links[2]))[:3 if l3 else 2]:
        cache = by_handle.get(handle)
        run.expect(cache is not None, f"{who}: P0's {level[:2]} cache handle {handle:#06x} names no record")
        run.equal((cache.type, cache.string(cache.formatted[SOCKET_DESIGNATION])), (7, level),
                  f"the record P0's {level[:2]} handle names in {who}")
        caches.append(cache)
    return [p0, *caches]


def signed_images(run):
    """The runner, the platform and the driver signed with the snakeoil key that
    Debian's Secure Boot variable store trusts, through tools/sign."""
    return ovmf.snakeoil_signed([run.image(name) for name in ("BootRunner.efi", "TestPlatform.efi",
                                                                "ProcessorSmbiosDxe.efi")],
                                os.path.join(run.work, "signed"))


def flash_firmware(run, base, *files, vm=False):
    """OVMF's code image base with the build's firmware files added, by
    tools/flash, with base's variable store; with vm, the VM flash that
    tools/flash --vm makes of the build's files."""
    out = os.path.join(run.work, "flash", os.path.basename(base.code))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    made = subprocess.run([os.path.join(SOURCE, "tools", "flash"), "--base", base.code, "--out", out,
                           *(["--vm"] if vm else []), *(run.image(name) for name in files)],
                          capture_output=True, text=True, env=dict(os.environ, BUILD_DIR=run.build))
    run.equal((made.returncode, made.stderr.strip()), (0, ""), "tools/flash's status and complaints")
    return ovmf.with_code(base, out)


def linux_files(run, cache=None):
    """The kernel and the initrd (kernel.prepare, in cache or the build's
    kernel-cache); the scenario is skipped where the package registry cannot
    be reached and the cache holds none."""
    try:
        return kernel.prepare(cache or os.path.join(run.build, "kernel-cache"), progress=lambda line: print(line, flush=True))
    except kernel.Unreachable as why:
        raise Skipped(f"the package registry cannot be reached and the cache holds no kernel ({why})")


def runner_only_disk(run, name, images=None, runner=None):
    return ovmf.make_disk(os.path.join(run.work, name), images or {}, runner=runner or run.image("BootRunner.efi"))


def line_index(lines, predicate):
    """The index of the first line that predicate accepts, or None."""
    return next((i for i, line in enumerate(lines) if predicate(line)), None)


def driver_records(run, table):
    """The driver's records as (handle, formatted bytes, strings): the
    processor record and each cache record it links."""
    p0 = table.find(4, "P0")
    run.equal(len(p0), 1, "processor records with socket P0")
    handles = [p0[0].handle] + [int(p0[0].fields[f"L{level} Cache Handle"], 16) for level in (1, 2, 3)
                                if p0[0].fields[f"L{level} Cache Handle"] != "Not Provided"]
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


def conclude(run, scenario):
    """Runs scenario(); on a failure, reports it with the logs of every boot.
    Returns the test's exit status."""
    try:
        scenario()
    except Failed as error:
        run.report(error)
        return 1
    except Skipped as why:
        print(f"skipped: {why}", flush=True)
        return SKIPPED
    print("passed")
    return 0


def main(doc, scenarios, options=None):
    """The command line of a test script: --build DIR --work DIR SCENARIO
    [VARIANT], plus what options(parser) adds. scenarios maps each name to
    scenario(run, variant); the parsed arguments are run.args. Returns the
    exit status."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    if options:
        options(parser)
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("variant", nargs="?")
    args = parser.parse_args()

    run = Run(args.build, args.work)
    run.args = args
    return conclude(run, lambda: scenarios[args.scenario](run, args.variant))
