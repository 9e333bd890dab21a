# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run: a fresh variable store, a FAT disk holding the
boot runner, the test platform and the driver (or, with --flash, the runner
alone and a flash image that holds the other two), one boot of OVMF, and
dmidecode's view of the processor and cache records in the firmware's table.
With --linux the first stage starts a real Linux kernel after the driver, and
the records shown are the ones Linux found."""

import argparse
import os
import re
import sys

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel  # noqa: E402
import ovmf  # noqa: E402

CASES = ("Example", "EmptyVersion", "VersionWithoutNul", "ShortBlock", "ZeroedL2")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build directory holding the images")
    parser.add_argument("--case", default="Example", choices=CASES,
                        help="the block the test platform serves (default: the example processor)")
    parser.add_argument("--shell", action="store_true",
                        help="load through OVMF's shell and show its smbiosview of types 4 and 7 too")
    parser.add_argument("--linux", choices=sorted(kernel.ENTRY_POINTS),
                        help="boot Linux after the driver, on the machine with this SMBIOS entry point")
    parser.add_argument("--flash", metavar="IMAGE",
                        help="boot this code image, which holds the platform and the driver as firmware files")
    parser.add_argument("--timeout", type=float)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    work = os.path.join(build, "run")
    os.makedirs(work, exist_ok=True)
    if args.linux:
        return run_linux(build, work, args)
    platform = "TestPlatform.efi" if args.case == "Example" else f"TestPlatform{args.case}.efi"
    images = (os.path.join(build, platform), os.path.join(build, "ProcessorSmbiosDxe.efi"),
              os.path.join(build, "BootRunner.efi"))
    answers = None
    firmware = ovmf.PLAIN
    if args.flash:
        firmware = ovmf.with_code(ovmf.PLAIN, os.path.abspath(args.flash))
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=images[2])
    elif args.shell:
        disk = ovmf.shell_disk(os.path.join(work, "disk"), *images, commands=("smbiosview -t 4", "smbiosview -t 7"))
        answers = ovmf.SHELL_COUNTDOWN
    else:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {"Platform.efi": images[0],
                                                           "ProcessorSmbiosDxe.efi": images[1]}, runner=images[2])
    vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
    ovmf.fresh_vars(ovmf.PLAIN, vars_path)

    if args.flash:
        print(f"== booting OVMF from {args.flash} (its DXE dispatcher starts TestPlatform, which serves the "
              f"{args.case} block, and ProcessorSmbiosDxe)", flush=True)
    else:
        print(f"== booting OVMF ({platform} serves the {args.case} block)", flush=True)

    result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=args.timeout or 25, progress=progress,
                       answers=answers, name="run")
    print(f"== {'timed out after' if result.timed_out else 'machine off after'} {result.seconds:.1f}s "
          f"({result.accel.upper()})", flush=True)

    return show_records(ovmf.smbios_dump(result.debug), os.path.join(work, "smbios.dump"), result,
                        "no SMBIOS dump came out of the boot")


def progress(seconds, line):
    try:
        print(f"  [{seconds:5.1f}s] {line}", flush=True)
    except BrokenPipeError:
        # Whoever read the output has gone; the boot still ends properly.
        sys.stdout = open(os.devnull, "w")


def show_records(dump, dump_path, result, missing):
    if dump is None:
        print(f"{missing}; logs: {result.logs['serial']}, {result.logs['debug']}", file=sys.stderr)
        if result.stderr.strip():
            print(result.stderr.strip(), file=sys.stderr)
        print("== nothing published: the boot ended before the runner dumped the table"
              + (" (timed out)" if result.timed_out else ""), flush=True)
        return 1
    with open(dump_path, "wb") as out:
        out.write(dump)
    shown = os.path.relpath(dump_path) if not os.path.relpath(dump_path).startswith("..") else dump_path
    print(f"== dmidecode --from-dump {shown} -t 4 -t 7", flush=True)
    sys.stdout.write(ovmf.dmidecode(dump_path, "-t", "4", "-t", "7"))
    print(summary(ovmf.structures(dump), result.debug), flush=True)
    return 0


def run_linux(build, work, args):
    print("== kernel and busybox (build/kernel-cache; fetched with apt-get download the first time)", flush=True)
    try:
        kernel_image, initrd = kernel.prepare(os.path.join(build, "kernel-cache"))
    except kernel.Unreachable as why:
        print(f"cannot fetch the kernel: {why}", file=sys.stderr)
        return 1
    print(f"  {os.path.relpath(kernel_image, build)}, initrd.img of {os.path.getsize(initrd):,} bytes", flush=True)
    # The first stage loads the platform and the driver from the disk, unless
    # the flash image carries them and the dispatcher has run them already.
    if args.flash:
        firmware = ovmf.with_code(ovmf.PLAIN, os.path.abspath(args.flash))
        images = {}
    else:
        firmware = ovmf.PLAIN
        images = {"Platform.efi": os.path.join(build, "TestPlatform.efi"),
                  "ProcessorSmbiosDxe.efi": os.path.join(build, "ProcessorSmbiosDxe.efi")}
    print(f"== booting OVMF, the driver and Linux ({args.linux}-bit SMBIOS entry point)", flush=True)

    def shown(seconds, line):
        # The init program's report is for the host, not for reading.
        if not line.startswith((f"{kernel.MARK} hex", f"{kernel.MARK} line", f"{kernel.MARK} begin",
                                f"{kernel.MARK} end")):
            progress(seconds, line)

    result = kernel.boot(work, os.path.join(build, "OsBoot.efi"), kernel_image, initrd, images,
                         entry_point=args.linux, firmware=firmware, timeout=args.timeout or 240, progress=shown,
                         name="linux")
    times = result.times
    print(f"== {'timed out after' if result.boot.timed_out else 'machine off after'} {result.boot.seconds:.1f}s "
          f"({result.boot.accel.upper()})", flush=True)
    if all(stage in times for stage in ("driver", "kernel", "init")):
        print(f"== from power-on: driver entry {times['driver']:.1f}s, kernel start {times['kernel']:.1f}s, "
              f"init {times['init']:.1f}s, power-off {times['off']:.1f}s", flush=True)
        print(f"== stages: firmware {times['kernel']:.1f}s, kernel {times['init'] - times['kernel']:.1f}s, "
              f"init {times['off'] - times['init']:.1f}s", flush=True)
    return show_records(result.view.dump(), os.path.join(work, "linux.smbios.dump"), result.boot,
                        "Linux reported no SMBIOS table")


DRIVER_RECORDS = {(7, "L1 CACHE"), (7, "L2 CACHE"), (4, "P0")}
GET_INFO = re.compile(r"platform: GetInfo selector \d+ size \d+ -> (\d+): (.*)")
BLOCK_READ = 137


def summary(table, debug):
    """One line: the driver's records in the table with their handles, or
    "nothing published" and the reason the platform's and the runner's log
    lines give."""
    published = [f'type {s.type} "{s.string(s.formatted[4])}" handle {s.handle:#06x}' for s in table
                 if s.type in (4, 7) and len(s.formatted) > 4
                 and (s.type, s.string(s.formatted[4])) in DRIVER_RECORDS]
    if published:
        return f"== published {len(published)} records: " + ", ".join(published)
    lines = debug.splitlines()
    for line in lines:
        if line.startswith("boot: load \\ProcessorSmbiosDxe.efi: ") and not line.endswith(": Success"):
            return f"== nothing published: the firmware did not load the driver ({line.split(': ', 2)[-1]})"
    rejected = [line[len("platform: "):] for line in lines if line.startswith("platform: ") and " rejected" in line]
    if rejected:
        return f"== nothing published: the platform rejected {rejected[0]}"
    sizes = [GET_INFO.match(line) for line in lines]
    sizes = [match for match in sizes if match]
    if not sizes:
        return "== nothing published: the driver never asked the platform for the block"
    size = int(sizes[-1].group(1))
    if size < BLOCK_READ:
        return (f"== nothing published: the platform's block is {size} bytes, shorter than the "
                f"{BLOCK_READ} bytes the driver reads")
    return f"== nothing published: the platform's last GetInfo answer was {sizes[-1].group(0)[len('platform: '):]}"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")
        sys.exit(141)
