# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The build's step that writes a DXE driver's firmware file (tools/lib/pi_firmware.py
does the work):

    firmware_file.py --guid GUID --pe32 IMAGE --ui NAME
        --depends HEADER:SYMBOL [--depends ...] --out FILE.ffs [--depex-out FILE.depex]

Each --depends names a GUID defined in a C or C++ header; the dependency
expression pushes them in order and ANDs them. The file is in GenFfs's
stand-alone form (State 0x07), the form EDK II's GenFv expects of a file it
places; tools/flash takes it, and the 0xF8 of a file taken out of a volume of
erase polarity 1, alike.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "lib"))
import pi_firmware as pi  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--guid", required=True, type=pi.guid)
    parser.add_argument("--pe32", required=True)
    parser.add_argument("--ui", required=True)
    parser.add_argument("--depends", action="append", default=[], metavar="HEADER:SYMBOL")
    parser.add_argument("--out", required=True)
    parser.add_argument("--depex-out")
    args = parser.parse_args()
    protocols = []
    for item in args.depends:
        header, _, symbol = item.rpartition(":")
        protocols.append(pi.guid_from_header_path(header, symbol))
    expression = pi.depex(*protocols)
    with open(args.pe32, "rb") as image:
        pe32 = image.read()
    pi.write_atomically(args.out, pi.driver_file_bytes(args.guid, pe32, expression, args.ui))
    if args.depex_out:
        pi.write_atomically(args.depex_out, expression)


if __name__ == "__main__":
    try:
        main()
    except (pi.FirmwareError, OSError) as error:
        raise SystemExit(f"firmware_file.py: {error}")
