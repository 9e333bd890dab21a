#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Size of the C platform drivers (platform/), as the project's build makes
them and, with --edk2, as EDK II's does: each image's bytes on disk, its
code and data against its budget, its firmware file and its sections.
Exits 1 when an image of either build is over budget.

The budget is 4,096 bytes of code and data for every image of either build:
the virtual sizes of its sections but .reloc, which the loader applies and
drops, so that neither the file alignment's padding nor the relocations
count. An image that EDK II's GenFw writes carries a debug entry naming the
.dll it was made from, an absolute path in the build's workspace, so its
size grows with that path: its row gives the path's length, and its code
and data leave the entry out.

  benchmarks/platform_image_size.py BUILD_DIR [BUDGET_BYTES] [--edk2 DIR]   (budget 4096)

BUILD_DIR is the project's build folder (BASE_NAME.efi and .ffs). DIR is an
EDK II build's folder of images, Build/PLATFORM/TARGET_GCC5/X64, whose
GenFfs files are under ../FV/Ffs (the edk2 tests' RELEASE build:
BUILD_DIR/test/edk2/work/RELEASE/Build/MyPlatform/RELEASE_GCC5/X64); a DIR
that does not exist exits 77, as when the edk2 tests were skipped.
"""

import argparse
import glob
import os
import struct
import sys

DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", "CpuidProcessorInfoDxe")
BUDGET = 4096
SKIPPED = 77


def sections(image):
    """(name, virtual size, raw size, virtual address, file offset) of each section."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for index in range(count):
        at = table + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode()
        virtual, address, raw, offset = struct.unpack_from("<IIII", image, at + 8)
        yield name, virtual, raw, address, offset


def debug_bytes(image):
    """The bytes of the image's debug directory and the records it points to
    (GenFw's CodeView entry, which names the .dll by its path): 0 without."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    address, size = struct.unpack_from("<II", image, pe + 24 + 112 + 6 * 8)
    total = size
    for _, virtual, _, start, offset in sections(image):
        if size and start <= address < start + virtual:
            for entry in range(offset + address - start, offset + address - start + size, 28):
                total += struct.unpack_from("<I", image, entry + 16)[0]
    return total


def code_and_data(image):
    """The virtual sizes of the image's sections, .reloc left out, less the
    debug entry, whose size is its workspace path's, not the module's."""
    return sum(virtual for name, virtual, _, _, _ in sections(image) if name != ".reloc") - debug_bytes(image)


def debug_path(image):
    """The file name of the image's CodeView debug entry (NB10 or RSDS), or None."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    directories = pe + 24 + 112  # PE32+: the data directories follow 112 bytes of optional header
    address, size = struct.unpack_from("<II", image, directories + 6 * 8)
    for _, virtual, _, start, offset in sections(image):
        if size and start <= address < start + virtual:
            entry = offset + address - start
            data = struct.unpack_from("<I", image, entry + 24)[0]
            signature = image[data:data + 4]
            name = data + {b"NB10": 16, b"RSDS": 24}.get(signature, 0)
            if name > data:
                return image[name:image.index(b"\0", name)].decode(errors="replace")
    return None


def project_ffs(build, name):
    path = os.path.join(build, f"{name}.ffs")
    return path if os.path.exists(path) else None


def edk2_ffs(folder, name):
    found = glob.glob(os.path.join(folder, "..", "FV", "Ffs", f"*{name}", "*.ffs"))
    return found[0] if len(found) == 1 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("budget", nargs="?", type=int, default=None)
    parser.add_argument("--edk2", metavar="DIR")
    args = parser.parse_args()
    builds = [("cmake", args.build, project_ffs)]
    if args.edk2:
        if not os.path.isdir(args.edk2):
            print(f"skipped: no EDK II build in {args.edk2}")
            return SKIPPED
        builds.append(("edk2", args.edk2, edk2_ffs))
    over = []
    print(f"{'image':<28} {'build':<5} {'bytes':>6} {'code+data':>9} {'budget':>6}  {'firmware file':>13}  "
          "sections (virtual/raw)")
    for name in DRIVERS:
        for label, folder, ffs_of in builds:
            with open(os.path.join(folder, f"{name}.efi"), "rb") as source:
                image = source.read()
            ffs = ffs_of(folder, name)
            ffs_size = os.path.getsize(ffs) if ffs else "-"
            shown = ", ".join(f"{section} {virtual}/{raw}" for section, virtual, raw, _, _ in sections(image))
            path = debug_path(image)
            if path is not None:
                shown += f"; debug entry names a path of {len(path)} characters"
            budget = args.budget or BUDGET
            held = code_and_data(image)
            print(f"{name + '.efi':<28} {label:<5} {len(image):>6} {held:>9} {budget:>6}  {ffs_size:>13}  {shown}")
            if held > budget:
                over.append(f"{name}.efi ({label}) is over budget by {held - budget} bytes of code and data")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
