#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Size of the package's C modules, as the project's build makes them and,
with --edk2, as EDK II's builds do: each module's code and data against its
budget, and its image's and firmware file's size on disk. Exits 1 when a
module of any build is over budget.

The budget, 4,096 bytes, holds what the linker emits before any section
alignment pads it, less relocations and the debug entry (whose length is
its workspace path's): in the project's build the PE sections' VirtualSize
less .reloc; in an EDK II GCC build the allocated sections of the linked
ELF, the module's .dll before GenFw converts it. The size on disk is not
budgeted: it is that figure padded to the sections' alignment (64 bytes in
GCC5 builds, 4 KiB a section for X64 from edk2-stable202605 on), with a
path-dependent debug entry.

  benchmarks/platform_image_size.py BUILD_DIR [BUDGET_BYTES] [--edk2 NAME=DIR ...]   (budget 4096)

BUILD_DIR is the project's build folder (BASE_NAME.efi and .ffs). DIR is an
EDK II build's output folder, Build/PLATFORM or Build/PLATFORM/TARGET_TAG,
whose X64/ holds the images and .dll files and FV/Ffs the GenFfs files (the
edk2 tests' RELEASE build: BUILD_DIR/test/edk2/work/debian12/RELEASE/Build/MyPlatform);
NAME labels its rows. A DIR that does not exist exits 77, as when the edk2
tests were skipped.
"""

import argparse
import glob
import os
import struct
import sys

DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", "CpuidProcessorInfoDxe")
BUDGET = 4096
SKIPPED = 77
SHF_ALLOC = 0x2
SHT_RELA, SHT_REL = 4, 9


def pe_sections(image):
    """(name, virtual size, raw size) of each section of a PE image."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional
    for index in range(count):
        at = table + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode()
        virtual, _, raw = struct.unpack_from("<III", image, at + 8)
        yield name, virtual, raw


def elf_sections(elf):
    """(name, size) of each allocated section of an ELF64 file, relocations
    left out."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        raise ValueError("not an ELF64 file")
    offset, = struct.unpack_from("<Q", elf, 0x28)
    size, count, names = struct.unpack_from("<HHH", elf, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", elf, offset + size * index) for index in range(count)]
    strings = headers[names][4]
    for name, kind, flags, _, _, length, *_ in headers:
        if flags & SHF_ALLOC and kind not in (SHT_RELA, SHT_REL):
            yield elf[strings + name:elf.index(b"\0", strings + name)].decode(), length


def project_row(build, name):
    with open(os.path.join(build, f"{name}.efi"), "rb") as source:
        image = source.read()
    sections = [(section, virtual) for section, virtual, _ in pe_sections(image)]
    ffs = os.path.join(build, f"{name}.ffs")
    return sections, len(image), os.path.getsize(ffs) if os.path.exists(ffs) else None


def edk2_output(folder):
    """The TARGET_TAG folder of an EDK II build's output: folder itself, or
    its one RELEASE_* (else one *_*) subfolder."""
    if os.path.isdir(os.path.join(folder, "X64")):
        return folder
    for pattern in ("RELEASE_*", "*_*"):
        found = [path for path in glob.glob(os.path.join(folder, pattern)) if os.path.isdir(os.path.join(path, "X64"))]
        if len(found) == 1:
            return found[0]
    return None


def edk2_row(output, name):
    dlls = glob.glob(os.path.join(output, "X64", "**", "DEBUG", f"{name}.dll"), recursive=True)
    if len(dlls) != 1:
        raise FileNotFoundError(f"{output}: {len(dlls)} files {name}.dll")
    with open(dlls[0], "rb") as source:
        sections = list(elf_sections(source.read()))
    ffs = glob.glob(os.path.join(output, "FV", "Ffs", f"*{name}", "*.ffs"))
    return sections, os.path.getsize(os.path.join(output, "X64", f"{name}.efi")), \
        os.path.getsize(ffs[0]) if len(ffs) == 1 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("budget", nargs="?", type=int, default=BUDGET)
    parser.add_argument("--edk2", metavar="NAME=DIR", action="append", default=[])
    args = parser.parse_args()
    builds = [("cmake", lambda name: project_row(args.build, name))]
    for given in args.edk2:
        label, _, folder = given.rpartition("=")
        output = edk2_output(folder) if os.path.isdir(folder) else None
        if output is None:
            print(f"skipped: no EDK II build in {folder}")
            return SKIPPED
        builds.append((label or "edk2", lambda name, output=output: edk2_row(output, name)))
    over = []
    print(f"{'module':<23} {'build':<9} {'code+data':>9} {'budget':>6} {'on disk':>7} {'file':>6}  sections")
    for name in DRIVERS:
        for label, row in builds:
            sections, on_disk, ffs = row(name)
            counted = sum(length for section, length in sections if section != ".reloc")
            shown = ", ".join(f"{section} {length}" for section, length in sections)
            print(f"{name:<23} {label:<9} {counted:>9} {args.budget:>6} {on_disk:>7} {ffs or '-':>6}  {shown}")
            if counted > args.budget:
                over.append(f"{name} ({label}): {counted} bytes of code and data, over budget by "
                            f"{counted - args.budget}")
    for line in over:
        print(line, file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
