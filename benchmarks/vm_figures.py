#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the VM flash (tools/flash --vm) costs: each image's size against its
budget of 4,096 bytes, each firmware file's size, and the bytes the driver,
the SMBIOS table adapter and the CPUID service add to the compressed volumes
in FVMAIN_COMPACT, together and one by one, beside what OVMF's own SMBIOS
platform driver takes there. Exits 1 when an image is over its budget.

    python3 benchmarks/vm_figures.py BUILD_DIR

The compressed cost is measured with one compressor setting throughout (the
one tools/flash uses): the DXE volume compressed with the files, minus the
volume as shipped recompressed; OVMF's driver's, the volume as shipped minus
the same volume with that file's bytes left erased.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
import ovmf  # noqa: E402
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402

MODULES = ("ProcessorSmbiosDxe", "SmbiosTableAdapterDxe", "CpuidProcessorInfoDxe")
BUDGET = 4096
# Where each module's image and file lie in the build: the VM flash takes the
# driver's L3 image.
FOLDERS = {"ProcessorSmbiosDxe": "l3"}


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    flash = ovmf_flash.flash_from_path(ovmf.PLAIN.code)
    files = {name: pi.ffs_from_path(os.path.join(build, FOLDERS.get(name, ""), f"{name}.ffs")) for name in MODULES}
    as_shipped = len(flash.packed(flash.dxe))

    def added(names):
        volume = flash.dxe
        for name in names:
            volume.add(files[name])
        return len(flash.packed(volume)) - as_shipped

    theirs = flash.dxe.find(ui_name="SmbiosPlatformDxe")
    theirs_added = as_shipped - len(flash.packed(flash.dxe.without(theirs)))

    over = []
    print(f"{'module':<28} {'image bytes':>11} {'budget':>7} {'FFS bytes':>10} {'compressed bytes added':>23}")
    for name in MODULES:
        size = os.path.getsize(os.path.join(build, FOLDERS.get(name, ""), f"{name}.efi"))
        if size > BUDGET:
            over.append(f"{name}.efi is {size - BUDGET} bytes over its budget of {BUDGET}")
        print(f"{name:<28} {size:>11} {BUDGET:>7} {files[name].size:>10} {added([name]):>23}")
    together = added(MODULES)
    print(f"{'the three together (--vm)':<28} {'':>11} {'':>7} {sum(item.size for item in files.values()):>10} {together:>23}")
    print(f"{'SmbiosPlatformDxe (OVMF)':<28} {'':>11} {'':>7} {theirs.size:>10} {theirs_added:>23}")
    print(f"the VM flash adds {together:,} compressed bytes, {together / theirs_added:.1f} times what OVMF's "
          f"SmbiosPlatformDxe takes ({theirs_added:,}); compressed volumes as shipped, recompressed: "
          f"{as_shipped:,} bytes")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
