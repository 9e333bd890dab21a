#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boot times under TCG, from power-on (QEMU's start) to the driver's entry
(its first call to the platform's processor information service) and to the
kernel's init (the init program's first line), over several boots of OVMF,
the first stage, the driver and Linux for each SMBIOS entry point.

    benchmarks/os_boot.py BUILD_DIR [RUNS]     (3 boots for each entry point)

Needs the images in BUILD_DIR (OsBoot, TestPlatform, ProcessorSmbiosDxe) and
the kernel, which it fetches into BUILD_DIR/kernel-cache when missing. Times
are taken as the lines reach the host, which looks every 50 ms. Each boot's
end is shown on stderr as it comes, so the table on stdout stays as it is."""

import os
import statistics
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "lib"))
import kernel  # noqa: E402

# The figure is a TCG figure, whatever the host's KVM can do.
os.environ["FIRMWARE_ACCEL"] = "tcg"

MARKS = (("driver", "driver entry"), ("kernel", "kernel start"), ("init", "kernel's init"), ("off", "power-off"))


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    work = os.path.join(build, "benchmarks", "os_boot")
    os.makedirs(work, exist_ok=True)
    kernel_image, initrd = kernel.prepare(os.path.join(build, "kernel-cache"),
                                          progress=lambda line: print(line, file=sys.stderr, flush=True))
    images = {"Platform.efi": os.path.join(build, "TestPlatform.efi"),
              "ProcessorSmbiosDxe.efi": os.path.join(build, "ProcessorSmbiosDxe.efi")}
    print(f"{os.path.basename(kernel_image)} under TCG, {kernel.MEMORY_MIB} MiB, {runs} boots each; "
          "seconds from power-on, median (min-max)")
    print(f"{'entry point':<12}" + "".join(f"{title:>22}" for _, title in MARKS))
    for entry_point in sorted(kernel.ENTRY_POINTS):
        seen = {stage: [] for stage, _ in MARKS}
        for run in range(runs):
            result = kernel.boot(work, os.path.join(build, "OsBoot.efi"), kernel_image, initrd, images,
                                 entry_point=entry_point, name=f"linux{entry_point}-{run}")
            if result.boot.timed_out or not result.view.powered_off or set(result.times) != set(seen):
                print(f"boot {run} with the {entry_point}-bit entry point did not reach power-off; logs: "
                      f"{result.boot.logs['serial']}, {result.boot.logs['debug']}", file=sys.stderr)
                return 1
            for stage in seen:
                seen[stage].append(result.times[stage])
            print(f"  boot {run + 1} of {runs}, {entry_point}-bit entry point: driver entry "
                  f"{result.times['driver']:.1f} s, power-off {result.times['off']:.1f} s", file=sys.stderr, flush=True)
        cells = [f"{statistics.median(seen[stage]):.2f} ({min(seen[stage]):.2f}-{max(seen[stage]):.2f})"
                 for stage, _ in MARKS]
        print(f"{entry_point + '-bit':<12}" + "".join(f"{cell:>22}" for cell in cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
