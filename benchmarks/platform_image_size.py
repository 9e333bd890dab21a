#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Size of the C platform drivers (platform/), as the project's build makes
them and, with --edk2, as EDK II's does: each image's bytes on disk against
its budget, its firmware file and its sections. Exits 1 when an image of
either build is over budget.

The budget is 4,096 bytes for every image but one: as EDK II's GCC5 build
makes it, CpuidProcessorInfoDxe needs more (MP services' processor list,
hybrid core types, the topology leaves and the brand-string families), and
its budget there is 5,120 until it fits 4,096 again; its row says how far
it is from 4,096.

  benchmarks/platform_image_size.py BUILD_DIR [BUDGET_BYTES] [--edk2 DIR]   (budget 4096, but see below)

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
TARGET = 4096
# (image, build) whose budget is not yet the target.
BUDGETS = {("CpuidProcessorInfoDxe", "edk2"): 5120}
SKIPPED = 77


def sections(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for index in range(count):
        at = table + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode()
        virtual, raw = struct.unpack_from("<I", image, at + 8)[0], struct.unpack_from("<I", image, at + 16)[0]
        yield name, virtual, raw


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
    print(f"{'image':<28} {'build':<5} {'bytes':>6} {'budget':>6}  {'firmware file':>13}  sections (virtual/raw)")
    for name in DRIVERS:
        for label, folder, ffs_of in builds:
            with open(os.path.join(folder, f"{name}.efi"), "rb") as source:
                image = source.read()
            ffs = ffs_of(folder, name)
            ffs_size = os.path.getsize(ffs) if ffs else "-"
            shown = ", ".join(f"{section} {virtual}/{raw}" for section, virtual, raw in sections(image))
            budget = args.budget or BUDGETS.get((name, label), TARGET)
            if budget > TARGET and len(image) > TARGET:
                shown += f"; {len(image) - TARGET} bytes over the {TARGET} it is to fit"
            print(f"{name + '.efi':<28} {label:<5} {len(image):>6} {budget:>6}  {ffs_size:>13}  {shown}")
            if len(image) > budget:
                over.append(f"{name}.efi ({label}) is over budget by {len(image) - budget} bytes")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
