#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the VM flash (tools/flash --vm) costs: each image's size against its
budget (the driver's own 2,048 bytes on disk, 4,096 bytes of code and data
for each C module: its sections' virtual sizes but .reloc's), each
firmware file's size, and the bytes the driver, the SMBIOS table adapter and
the CPUID service add to the compressed volumes in FVMAIN_COMPACT, together
and one by one, beside what OVMF's own SMBIOS platform driver takes there.
With --before OTHER_BUILD_DIR (a build of an earlier tree), also the VM
flash's compressed cost with that build's three files, and the change.
Exits 1 when an image is over its budget. Prints a line as each step starts:
the recompressions take seconds each.

    python3 benchmarks/vm_figures.py BUILD_DIR [--before OTHER_BUILD_DIR]

The compressed cost is measured with one compressor setting throughout (the
one tools/flash uses): the DXE volume compressed with the files, minus the
volume as shipped recompressed; OVMF's driver's, the volume as shipped minus
the same volume with that file's bytes left erased.
"""

import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools", "lib"))
import ovmf  # noqa: E402
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402

# Each image's budget: the driver's own, and the C platform modules'.
BUDGETS = {"ProcessorSmbiosDxe": 2048, "SmbiosTableAdapterDxe": 4096, "CpuidProcessorInfoDxe": 4096}
MODULES = tuple(BUDGETS)
# Where each module's image and file lie in the build: the VM flash takes the
# driver's L3 image.
FOLDERS = {"ProcessorSmbiosDxe": "l3"}


def code_and_data(image):
    """A PE image's sections' virtual sizes, .reloc left out."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<HxxxxxxxxxxxxH", image, pe + 6)
    table = pe + 24 + optional
    return sum(struct.unpack_from("<I", image, table + 40 * index + 8)[0] for index in range(count)
               if image[table + 40 * index:table + 40 * index + 8].rstrip(b"\0") != b".reloc")


def progress(text):
    print(f"... {text}", file=sys.stderr, flush=True)


def main():
    arguments = sys.argv[1:]
    if arguments[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    before = None
    if len(arguments) == 3 and arguments[1] == "--before":
        before = os.path.abspath(arguments[2])
    elif len(arguments) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(arguments[0])
    ovmf_flash.keep_streams_in(build)
    progress(f"reading OVMF's code image {ovmf.PLAIN.code}")
    flash = ovmf_flash.flash_from_path(ovmf.PLAIN.code)

    def files_of(folder):
        return {name: pi.ffs_from_path(os.path.join(folder, FOLDERS.get(name, ""), f"{name}.ffs")) for name in MODULES}

    files = files_of(build)
    progress("recompressing the DXE volume as shipped")
    as_shipped = len(flash.packed(flash.dxe))

    def added(items, what):
        progress(f"recompressing the DXE volume with {what}")
        volume = flash.dxe
        for item in items:
            volume.add(item)
        return len(flash.packed(volume)) - as_shipped

    theirs = flash.dxe.find(ui_name="SmbiosPlatformDxe")
    progress("recompressing the DXE volume without SmbiosPlatformDxe")
    theirs_added = as_shipped - len(flash.packed(flash.dxe.without(theirs)))

    over = []
    rows = []
    for name in MODULES:
        with open(os.path.join(build, FOLDERS.get(name, ""), f"{name}.efi"), "rb") as source:
            image = source.read()
        size = len(image)
        held = size if name == "ProcessorSmbiosDxe" else code_and_data(image)
        if held > BUDGETS[name]:
            over.append(f"{name}.efi is {held - BUDGETS[name]} bytes over its budget of {BUDGETS[name]}")
        rows.append((name, size, "" if held == size else held, files[name].size,
                     added([files[name]], f"{name}.ffs")))
    together = added(files.values(), "the three files")
    earlier = added(files_of(before).values(), f"the three files of {before}") if before else None

    print(f"{'module':<28} {'image bytes':>11} {'code+data':>9} {'budget':>7} {'FFS bytes':>10} "
          f"{'compressed bytes added':>23}")
    for name, size, held, ffs, cost in rows:
        print(f"{name:<28} {size:>11} {held:>9} {BUDGETS[name]:>7} {ffs:>10} {cost:>23}")
    print(f"{'the three together (--vm)':<28} {'':>11} {'':>9} {'':>7} {sum(item.size for item in files.values()):>10} "
          f"{together:>23}")
    print(f"{'SmbiosPlatformDxe (OVMF)':<28} {'':>11} {'':>9} {'':>7} {theirs.size:>10} {theirs_added:>23}")
    print(f"the VM flash adds {together:,} compressed bytes, {together / theirs_added:.1f} times what OVMF's "
          f"SmbiosPlatformDxe takes ({theirs_added:,}); compressed volumes as shipped, recompressed: "
          f"{as_shipped:,} bytes")
    if earlier is not None:
        print(f"before ({before}): the VM flash added {earlier:,} compressed bytes; now {together:,} "
              f"({together - earlier:+,})")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
