# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OS tests: the driver's records as a real Linux kernel finds them after the
hand-over, read from /sys/firmware/dmi/tables and checked against the
firmware's table as the first stage dumped it before the kernel started.

    os_test.py --build DIR --work DIR [--cache DIR] [--flash] [--l3] boot 32|64
    os_test.py --build DIR --work DIR unreachable
    os_test.py --build DIR --work DIR download-progress

boot exits 77 (skipped) when the package registry cannot be reached and the
cache holds no kernel. unreachable runs boot with no way to reach the
registry and an empty cache, and expects exactly that.
"""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import SKIPPED, kernel, linux_files, linux_table, main, ours, ovmf  # noqa: E402

ANCHORS = {"32": b"_SM_", "64": b"_SM3_"}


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


def scenario_boot(run, entry_point):
    entry_point = entry_point or "32"
    run.expect(entry_point in kernel.ENTRY_POINTS, f"no SMBIOS entry point {entry_point}: 32 or 64")
    kernel_image, initrd = linux_files(run, run.args.cache)
    result = run.linux_boot(entry_point, kernel_image, initrd, run.args.flash, run.args.l3)

    run.expect(result.firmware_dump is not None, "the first stage wrote no complete SMBIOS dump")
    linux_dump = result.view.dump()
    run.expect(linux_dump is not None, "the init program printed no SMBIOS entry point and table")
    run.equal(result.view.entry[:len(ANCHORS[entry_point])], ANCHORS[entry_point], "the entry point Linux read")
    run.equal(result.firmware_dump[:len(ANCHORS[entry_point])], ANCHORS[entry_point],
              "the entry point the firmware published")
    # Formatted area and strings alike, handles included; the L3 image's
    # level-3 record too.
    l3 = run.args.l3 or run.main_l3
    before = ours(run, ovmf.structures(result.firmware_dump), "the firmware's table", l3)
    after = ours(run, ovmf.structures(linux_dump), "Linux's table", l3)
    run.equal(len(after), 4 if l3 else 3, "the driver's records in Linux's table")
    for old, new in zip(before, after):
        run.equal((new.handle, new.formatted, new.strings), (old.handle, old.formatted, old.strings),
                  f"type {old.type} record {old.handle:#06x} in Linux's table")

    expect_block_in_runtime_data(run, result)
    linux_table(run, f"linux{entry_point}", linux_dump, result.boot)


FAKE_APT_GET = """#!/bin/sh
# apt-get download, slowly: a third of the package, then the rest.
[ "$1" = download ] || exit 1
head -c 1000000 /dev/zero >"$2_1.0_amd64.deb"
sleep 0.7
head -c 3000000 /dev/zero >"$2_1.0_amd64.deb"
sleep 0.7
"""
FAKE_APT_CACHE = """#!/bin/sh
echo "Package: $3"
echo "Size: 3000000"
"""


def scenario_download_progress(run):
    """A download says what it fetches, its size from the package lists, and
    how far it got while it runs (a stand-in for apt-get that takes some
    seconds)."""
    tools = os.path.join(run.work, "bin")
    os.makedirs(tools, exist_ok=True)
    for program, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE)):
        with open(os.path.join(tools, program), "w") as out:
            out.write(text)
        os.chmod(os.path.join(tools, program), 0o755)
    os.environ["PATH"] = tools + os.pathsep + os.environ["PATH"]
    kernel.PROGRESS_SECONDS = 0.3
    folder = os.path.join(run.work, "download")
    os.makedirs(folder, exist_ok=True)
    lines = []
    deb = kernel.download("linux-image-test", folder, progress=lines.append)
    run.equal(os.path.basename(deb), "linux-image-test_1.0_amd64.deb", "the package downloaded")
    run.equal(lines[0], "  fetching linux-image-test (3.0 MB) with apt-get download, the first time only",
              "the download's first line")
    shares = [line for line in lines[1:-1] if re.fullmatch(r"  \[ *[0-9.]+s\] [0-9.]+ MB of 3\.0 MB \(\d+%\)", line)]
    run.expect(len(shares) >= 2 and shares[0] != shares[-1], f"the download's progress: {lines}")
    run.expect(re.fullmatch(r"  \[ *[0-9.]+s\] fetched linux-image-test", lines[-1]), f"the download's last line: {lines}")


def scenario_unreachable(run):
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
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--build", run.build,
                            "--work", os.path.join(run.work, "child"), "--cache", cache, "boot", "32"],
                           capture_output=True, text=True,
                           env=dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", "")))
    print(child.stdout + child.stderr, end="")
    run.equal(child.returncode, SKIPPED, "the boot test's exit status")
    run.expect("skipped: the package registry cannot be reached" in child.stdout, "the boot test did not say why")
    run.expect(not os.path.exists(os.path.join(run.work, "child", "linux32.serial.log")), "the boot test booted")


SCENARIOS = {
    "boot": scenario_boot,
    "unreachable": lambda run, _: scenario_unreachable(run),
    "download-progress": lambda run, _: scenario_download_progress(run),
}


def options(parser):
    parser.add_argument("--cache", help="where the kernel and busybox are kept (default BUILD/kernel-cache)")
    parser.add_argument("--flash", action="store_true",
                        help="the platform and the driver come from a flash image that tools/flash builds")
    parser.add_argument("--l3", action="store_true", help="the driver is the L3 image (build/l3/)")


if __name__ == "__main__":
    sys.exit(main(__doc__, SCENARIOS, options))
