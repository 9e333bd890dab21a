# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The boot behind tools/run: a fresh variable store, a FAT disk holding the
boot runner, the test platform and the driver, one boot of OVMF, and
dmidecode's view of the processor and cache records in the firmware's table."""

import argparse
import os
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
        return 1
    dump_path = os.path.join(work, "smbios.dump")
    with open(dump_path, "wb") as out:
        out.write(dump)
    shown = os.path.relpath(dump_path) if not os.path.relpath(dump_path).startswith("..") else dump_path
    print(f"== dmidecode --from-dump {shown} -t 4 -t 7", flush=True)
    sys.stdout.write(ovmf.dmidecode(dump_path, "-t", "4", "-t", "7"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")
        sys.exit(141)
