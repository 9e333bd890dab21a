# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OS tests: the driver's records as a real Linux kernel finds them after the
hand-over, read from /sys/firmware/dmi/tables and checked against the
firmware's table as the first stage dumped it before the kernel started.

    os_test.py --build DIR --work DIR [--cache DIR] boot 32|64
    os_test.py --build DIR --work DIR unreachable

boot exits 77 (skipped) when the package registry cannot be reached and the
cache holds no kernel. unreachable runs boot with no way to reach the
registry and an empty cache, and expects exactly that.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
sys.path.insert(0, os.path.join(SOURCE, "test", "firmware"))
import firmware_test  # noqa: E402
import kernel  # noqa: E402
import ovmf  # noqa: E402

SKIPPED = 77
BOOT_TIMEOUT = 300
ANCHORS = {"32": b"_SM_", "64": b"_SM3_"}
# Offsets in the processor record (include/SmbiosRecords.h).
SOCKET_DESIGNATION, L1_LINK, L2_LINK, L3_LINK = 0x04, 0x1A, 0x1C, 0x1E


class Run(firmware_test.Run):
    def linux_boot(self, entry_point, kernel_image, initrd, flash=False):
        if flash:
            # The dispatcher runs both before the first stage starts.
            firmware = firmware_test.flash_firmware(self, ovmf.PLAIN, "ProcessorSmbiosDxe.ffs", "TestPlatform.ffs")
            images = {}
        else:
            firmware = ovmf.PLAIN
            images = {"Platform.efi": self.image("TestPlatform.efi"),
                      "ProcessorSmbiosDxe.efi": self.image("ProcessorSmbiosDxe.efi")}
        name = f"linux{entry_point}" + ("-flash" if flash else "")
        result = kernel.boot(self.work, self.image("OsBoot.efi"), kernel_image, initrd, images,
                             entry_point=entry_point, firmware=firmware, timeout=BOOT_TIMEOUT, name=name)
        self.boots.append((name, result.boot))
        print(f"{name}: {result.boot.seconds:.1f}s under {result.boot.accel.upper()}, "
              + ", ".join(f"{stage} at {seconds:.1f}s" for stage, seconds in result.times.items()), flush=True)
        self.expect(not result.boot.timed_out, f"the machine did not power off within {BOOT_TIMEOUT}s")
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


def ours(run, structures, who):
    """The driver's processor record and the two cache records it links, by
    handle, in a table's structures."""
    by_handle = {s.handle: s for s in structures}
    processors = [s for s in structures if s.type == 4 and s.string(s.formatted[SOCKET_DESIGNATION]) == "P0"]
    run.equal(len(processors), 1, f"processor records with socket P0 in {who}")
    p0 = processors[0]
    links = [int.from_bytes(p0.formatted[at:at + 2], "little") for at in (L1_LINK, L2_LINK, L3_LINK)]
    run.equal(links[2], 0xFFFF, f"the L3 cache handle in {who}")
    caches = []
    for level, handle in (("L1 CACHE", links[0]), ("L2 CACHE", links[1])):
        cache = by_handle.get(handle)
        run.expect(cache is not None, f"{who}: P0's {level[:2]} cache handle {handle:#06x} names no record")
        run.equal((cache.type, cache.string(cache.formatted[SOCKET_DESIGNATION])), (7, level),
                  f"the record P0's {level[:2]} handle names in {who}")
        caches.append(cache)
    return [p0, *caches]


def expect_block_in_runtime_data(run, result):
    """The block the driver asked the platform to fill lies in memory that
    Linux's EFI memory map lists as runtime-services data, RUNTIME set: in
    the map as the firmware handed it over and in the runtime regions Linux
    keeps once in virtual mode."""
    buffers = re.findall(r"^platform: GetInfo .*: Success, buffer 0x([0-9a-f]{16})$", result.boot.debug, re.M)
    run.equal(len(buffers), 1, "GetInfo calls that filled a buffer")
    address = int(buffers[0], 16)
    run.equal(len(result.view.memory_maps), 2, "EFI memory maps Linux logged (efi=debug)")
    for listing, memory_map in zip(("handed over", "kept for runtime"), result.view.memory_maps):
        holding = [region for region in memory_map if region[2] <= address <= region[3]]
        run.equal(len(holding), 1, f"regions of Linux's EFI memory map ({listing}) holding the block at {address:#x}")
        kind, attributes, first, last = holding[0]
        run.expect(kind == "Runtime Data" and "RUN" in attributes,
                   f"the block at {address:#x} lies in [{kind}|{'|'.join(sorted(attributes))}] {first:#x}-{last:#x} "
                   f"of Linux's EFI memory map ({listing})")


def scenario_boot(run, entry_point, cache, flash=False):
    kernel_image, initrd = kernel.prepare(cache)
    result = run.linux_boot(entry_point, kernel_image, initrd, flash)

    run.expect(result.firmware_dump is not None, "the first stage wrote no complete SMBIOS dump")
    linux_dump = result.view.dump()
    run.expect(linux_dump is not None, "the init program printed no SMBIOS entry point and table")
    run.equal(result.view.entry[:len(ANCHORS[entry_point])], ANCHORS[entry_point], "the entry point Linux read")
    run.equal(result.firmware_dump[:len(ANCHORS[entry_point])], ANCHORS[entry_point],
              "the entry point the firmware published")
    path = os.path.join(run.work, f"linux{entry_point}.smbios.dump")
    with open(path, "wb") as out:
        out.write(linux_dump)

    # Formatted area and strings alike, handles included.
    before = ours(run, ovmf.structures(result.firmware_dump), "the firmware's table")
    after = ours(run, ovmf.structures(linux_dump), "Linux's table")
    for old, new in zip(before, after):
        run.equal((new.handle, new.formatted, new.strings), (old.handle, old.formatted, old.strings),
                  f"type {old.type} record {old.handle:#06x} in Linux's table")

    expect_block_in_runtime_data(run, result)

    decoded = subprocess.run(["dmidecode", "--from-dump", path], capture_output=True, text=True)
    run.equal((decoded.returncode, decoded.stderr.strip()), (0, ""), "dmidecode's status and complaints")
    firmware_test.expect_decodes_cleanly(run, firmware_test.Table(path, linux_dump, result.boot))


def scenario_unreachable(run, args):
    """The boot test with every apt download method missing, as on a machine
    that cannot reach the registry, and an empty cache: skipped, said so."""
    tools = os.path.join(run.work, "bin")
    os.makedirs(tools, exist_ok=True)
    for program in ("apt-get", "apt-cache"):
        real = subprocess.run(["sh", "-c", f"command -v {program}"], capture_output=True, text=True).stdout.strip()
        path = os.path.join(tools, program)
        with open(path, "w") as wrapper:
            wrapper.write(f'#!/bin/sh\nexec {real} -o Dir::Bin::Methods=/nonexistent "$@"\n')
        os.chmod(path, 0o755)
    cache = os.path.join(run.work, "empty-cache")
    subprocess.run(["rm", "-rf", cache], check=True)
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--build", args.build,
                            "--work", os.path.join(run.work, "child"), "--cache", cache, "boot", "32"],
                           capture_output=True, text=True,
                           env=dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", "")))
    print(child.stdout + child.stderr, end="")
    run.equal(child.returncode, SKIPPED, "the boot test's exit status")
    run.expect("skipped: the package registry cannot be reached" in child.stdout, "the boot test did not say why")
    run.expect(not os.path.exists(os.path.join(run.work, "child", "linux32.serial.log")), "the boot test booted")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cache", help="where the kernel and busybox are kept (default BUILD/kernel-cache)")
    parser.add_argument("scenario", choices=("boot", "unreachable"))
    parser.add_argument("entry_point", nargs="?", choices=sorted(kernel.ENTRY_POINTS))
    parser.add_argument("--flash", action="store_true",
                        help="the platform and the driver come from a flash image that tools/flash builds")
    args = parser.parse_args()

    run = Run(args.build, args.work)

    def scenario():
        if args.scenario == "boot":
            scenario_boot(run, args.entry_point or "32", args.cache or os.path.join(run.build, "kernel-cache"),
                          args.flash)
        else:
            scenario_unreachable(run, args)

    try:
        return firmware_test.conclude(run, scenario)
    except kernel.Unreachable as why:
        print(f"skipped: the package registry cannot be reached and the cache holds no kernel ({why})", flush=True)
        return SKIPPED


if __name__ == "__main__":
    sys.exit(main())
