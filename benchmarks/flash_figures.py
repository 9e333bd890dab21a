#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What carrying the driver in flash costs: the firmware file's size, the
bytes it adds to the compressed volumes in FVMAIN_COMPACT, and the time from
power-on to the driver's entry under TCG; beside OVMF's own SMBIOS platform
driver where a figure exists for it.

    benchmarks/flash_figures.py BUILD_DIR [BOOTS]     (3 boots)

The compressed cost is measured with one compressor setting throughout (the
one tools/flash uses): the DXE volume compressed with the file, minus the same
volume with the file's bytes left erased. The time is that of the platform's
log line for the driver's first call (GetInfo, right after its entry point
has located both services), counted from QEMU's start, under TCG.
"""

import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
import ovmf  # noqa: E402
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402


def first_line_times(build, image, boots):
    """For each boot: seconds to the platform's services being installed and
    to the driver's first call."""
    os.environ["FIRMWARE_ACCEL"] = "tcg"
    firmware = ovmf.with_code(ovmf.PLAIN, image)
    times = []
    with tempfile.TemporaryDirectory() as work:
        disk = ovmf.make_disk(os.path.join(work, "disk"), {}, runner=os.path.join(build, "BootRunner.efi"))
        for number in range(boots):
            seen = {}

            def progress(seconds, line):
                for key, prefix in (("platform", "platform: SMBIOS"), ("driver", "platform: GetInfo")):
                    if line.startswith(prefix):
                        seen.setdefault(key, seconds)

            vars_path = os.path.join(work, "vars.fd")
            ovmf.fresh_vars(firmware, vars_path)
            result = ovmf.boot(disk, vars_path, work, firmware=firmware, timeout=60, progress=progress,
                               name=f"boot{number}")
            if result.timed_out or "driver" not in seen:
                raise SystemExit(f"boot {number}: the driver never ran; logs in {result.logs}")
            times.append((seen["platform"], seen["driver"]))
    return times


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    ovmf_flash.keep_streams_in(build)
    boots = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    flash = ovmf_flash.flash_from_path(ovmf.PLAIN.code)
    ours = pi.ffs_from_path(os.path.join(build, "ProcessorSmbiosDxe.ffs"))
    platform = pi.ffs_from_path(os.path.join(build, "TestPlatform.ffs"))

    dxe = flash.dxe
    theirs = dxe.find(ui_name="SmbiosPlatformDxe")
    with_ours = flash.dxe
    with_ours.add(ours)
    as_shipped = len(flash.packed(dxe))
    ours_added = len(flash.packed(with_ours)) - as_shipped
    theirs_added = as_shipped - len(flash.packed(dxe.without(theirs)))

    print(f"{'firmware file':<40} {'FFS bytes':>10} {'compressed bytes added':>23}")
    print(f"{'ProcessorSmbiosDxe.ffs (this build)':<40} {ours.size:>10} {ours_added:>23}")
    print(f"{'SmbiosPlatformDxe (OVMF, Debian)':<40} {theirs.size:>10} {theirs_added:>23}")
    print(f"compressed DXE and PEI volumes as shipped, recompressed: {as_shipped:,} bytes "
          f"(lc3 lp0 pb2, 16 MiB dictionary)")

    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "OVMF_CODE_4M.fd")
        pi.write_atomically(image, flash.with_files([ours, platform]).image)
        times = first_line_times(build, image, boots)
    for number, (platform_at, driver_at) in enumerate(times):
        print(f"boot {number}: platform's services at {platform_at:.2f} s, driver's entry at {driver_at:.2f} s "
              "after power-on (TCG)")
    print(f"power-on to the driver's entry under TCG: median {statistics.median(t for _, t in times):.2f} s "
          f"of {boots} boots (the debug log is read every 0.05 s)")


if __name__ == "__main__":
    sys.exit(main())
