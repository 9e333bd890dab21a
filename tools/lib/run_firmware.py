# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run: a fresh variable store, a FAT disk holding the
boot runner, the test platform and the driver, one boot of OVMF, and
dmidecode's view of the processor and cache records in the firmware's table."""

import argparse
import os
import re
import sys

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf  # noqa: E402

CASES = ("Example", "EmptyVersion", "VersionWithoutNul", "ShortBlock", "ZeroedL2")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build directory holding the images")
    parser.add_argument("--case", default="Example", choices=CASES,
                        help="the block the test platform serves (default: the example processor)")
    parser.add_argument("--shell", action="store_true",
                        help="load through OVMF's shell and show its smbiosview of types 4 and 7 too")
    parser.add_argument("--timeout", type=float, default=25)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    work = os.path.join(build, "run")
    os.makedirs(work, exist_ok=True)
    platform = "TestPlatform.efi" if args.case == "Example" else f"TestPlatform{args.case}.efi"
    images = (os.path.join(build, platform), os.path.join(build, "ProcessorSmbiosDxe.efi"),
              os.path.join(build, "BootRunner.efi"))
    answers = None
    if args.shell:
        disk = ovmf.shell_disk(os.path.join(work, "disk"), *images, commands=("smbiosview -t 4", "smbiosview -t 7"))
        answers = ovmf.SHELL_COUNTDOWN
    else:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {"Platform.efi": images[0],
                                                           "ProcessorSmbiosDxe.efi": images[1]}, runner=images[2])
    vars_path = os.path.join(work, "OVMF_VARS_4M.fd")
    ovmf.fresh_vars(ovmf.PLAIN, vars_path)

    print(f"== booting OVMF ({platform} serves the {args.case} block)", flush=True)

    def progress(seconds, line):
        try:
            print(f"  [{seconds:5.1f}s] {line}", flush=True)
        except BrokenPipeError:
            # Whoever read the output has gone; the boot still ends properly.
            sys.stdout = open(os.devnull, "w")

    result = ovmf.boot(disk, vars_path, work, timeout=args.timeout, progress=progress, answers=answers, name="run")
    print(f"== {'timed out after' if result.timed_out else 'machine off after'} {result.seconds:.1f}s "
          f"({result.accel.upper()})", flush=True)

    dump = ovmf.smbios_dump(result.debug)
    if dump is None:
        print(f"no SMBIOS dump came out of the boot; logs: {result.logs['serial']}, {result.logs['debug']}",
              file=sys.stderr)
        if result.stderr.strip():
            print(result.stderr.strip(), file=sys.stderr)
        print("== nothing published: the boot ended before the runner dumped the table"
              + (" (timed out)" if result.timed_out else ""), flush=True)
        return 1
    dump_path = os.path.join(work, "smbios.dump")
    with open(dump_path, "wb") as out:
        out.write(dump)
    shown = os.path.relpath(dump_path) if not os.path.relpath(dump_path).startswith("..") else dump_path
    print(f"== dmidecode --from-dump {shown} -t 4 -t 7", flush=True)
    sys.stdout.write(ovmf.dmidecode(dump_path, "-t", "4", "-t", "7"))
    print(summary(ovmf.structures(dump), result.debug), flush=True)
    return 0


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
