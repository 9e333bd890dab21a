#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Size of the C platform drivers (platform/): each image's bytes on disk
against its budget, its sections, and its firmware file. Exits 1 when an
image is over budget.

  benchmarks/platform_image_size.py BUILD_DIR [BUDGET_BYTES]     (budget 4096)
"""

import os
import struct
import sys

DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe")


def sections(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for index in range(count):
        at = table + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode()
        virtual, raw = struct.unpack_from("<I", image, at + 8)[0], struct.unpack_from("<I", image, at + 16)[0]
        yield name, virtual, raw


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    build = sys.argv[1]
    budget = int(sys.argv[2]) if len(sys.argv) == 3 else 4096
    over = []
    print(f"{'image':<28} {'bytes':>6} {'budget':>6}  {'firmware file':>13}  sections (virtual/raw)")
    for name in DRIVERS:
        with open(os.path.join(build, f"{name}.efi"), "rb") as source:
            image = source.read()
        ffs = os.path.join(build, f"{name}.ffs")
        ffs_size = os.path.getsize(ffs) if os.path.exists(ffs) else "-"
        shown = ", ".join(f"{section} {virtual}/{raw}" for section, virtual, raw in sections(image))
        print(f"{name + '.efi':<28} {len(image):>6} {budget:>6}  {ffs_size:>13}  {shown}")
        if len(image) > budget:
            over.append(f"{name}.efi is over budget by {len(image) - budget} bytes")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
