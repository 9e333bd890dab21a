# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A driver taken out of an OVMF flash image by its UI name; a helper of
benchmarks/image_size.sh, which measures OVMF's own SMBIOS driver with it:

    ovmf_driver.py --ui NAME --pe32-out FILE IMAGE

writes the driver's PE32 image and prints its firmware file's size.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ui", required=True)
    parser.add_argument("--pe32-out", required=True)
    parser.add_argument("image")
    args = parser.parse_args()
    found = ovmf_flash.flash_from_path(args.image).dxe.find(ui_name=args.ui)
    if found is None or found.section(pi.SECTION_PE32) is None:
        raise pi.FirmwareError(f"{args.image}: no driver named {args.ui} in the DXE volume")
    pi.write_atomically(args.pe32_out, found.section(pi.SECTION_PE32).data)
    print(found.size)


if __name__ == "__main__":
    try:
        main()
    except pi.FirmwareError as error:
        raise SystemExit(f"ovmf_driver.py: {error}")
