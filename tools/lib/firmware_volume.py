# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware files and volumes as the PI specification (Volume 3) lays them
out: GUIDs, FFS files and their sections, checksums, dependency expressions,
walking a volume, and the LZMA GUID-defined section that holds OVMF's DXE
drivers. Used by the build, tools/flash, the benchmarks and the tests.
Python 3 standard library only.

As a command, the build's step that writes a driver's firmware file:

    firmware_volume.py driver --guid GUID --pe32 IMAGE --ui NAME
        --depends HEADER:SYMBOL [--depends ...] --out FILE.ffs [--depex-out FILE.depex]

Each --depends names a GUID defined in a C or C++ header; the dependency
expression pushes them in order and ANDs them. And, for the benchmarks, a
driver taken out of an OVMF flash image by its UI name:

    firmware_volume.py extract --ui NAME --pe32-out FILE IMAGE

which writes the driver's PE32 image and prints its firmware file's size.
"""

import argparse
import lzma
import os
import re
import struct
import uuid
from dataclasses import dataclass

# File types.
FV_FILETYPE_RAW = 0x01
FV_FILETYPE_FREEFORM = 0x02
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_FFS_PAD = 0xF0

# Section types.
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19

# File attributes.
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
# The file checksum of a file whose checksum attribute is off.
FFS_FIXED_CHECKSUM = 0xAA

# File state bits, as set in a volume whose erased bytes are 0x00; in a volume
# of erase polarity 1 they are stored inverted.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_STATE_VALID = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

FVB2_ERASE_POLARITY = 0x00000800

# Dependency expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

FFS_HEADER = 24
FFS_HEADER2 = 32
FILE_ALIGNMENT = 8
# The data alignments that the three FFS_ATTRIB_DATA_ALIGNMENT bits name.
DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)


class Guid(uuid.UUID):
    """A GUID, written in the registry format and stored in the mixed-endian
    byte order of EFI_GUID."""

    @classmethod
    def read(cls, data, offset=0):
        return cls(bytes_le=bytes(data[offset:offset + 16]))

    @property
    def raw(self):
        return self.bytes_le

    def __str__(self):
        return super().__str__().upper()


def guid(text):
    return Guid(text)


FIRMWARE_FILE_SYSTEM2_GUID = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FIRMWARE_FILE_SYSTEM3_GUID = guid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_SECTION_GUID = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

# Reads `{0x5E90A50D, 0x6955, 0x4A49, {0x90, 0x32, ...}}` after NAME in a C or
# C++ header: `NAME = {...}`, or `#define NAME {...}`, continued lines included.
_CXX_GUID = r"{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*{([^}]*)}\s*}"


def guid_from_header(path, name):
    """The GUID a header defines as NAME, so the GUIDs the driver's code and
    its dependency expression use come from one place."""
    with open(path) as header:
        return guid_from_header_text(header.read(), name, path)


def guid_from_header_text(text, name, where="the text"):
    found = re.search(r"\b" + re.escape(name) + r"[\s=\\]*" + _CXX_GUID, text)
    if not found:
        raise FirmwareError(f"{where} defines no GUID {name}")
    data1, data2, data3 = (int(found[i], 16) for i in (1, 2, 3))
    data4 = bytes(int(b, 16) for b in found[4].split(","))
    return Guid(bytes_le=struct.pack("<IHH", data1, data2, data3) + data4)


class FirmwareError(Exception):
    pass


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    return -sum(data) & 0xFF


def checksum16(data):
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


# Sections.

def section(kind, data):
    """One section: the common header (extended when the size needs more than
    24 bits) and its data."""
    size = 4 + len(data)
    if size < 0xFFFFFF:
        return struct.pack("<I", size | kind << 24) + data
    return struct.pack("<II", 0xFFFFFF | kind << 24, size + 4) + data


def sections_stream(parts):
    """Sections in one file or encapsulation, each starting on 4 bytes."""
    out = bytearray()
    for part in parts:
        out += bytes(align(len(out), 4) - len(out)) + part
    return bytes(out)


def user_interface_section(name):
    return section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def guid_defined_section(definition, data, attributes=0x01):
    """A GUID-defined section whose data follows its 24-byte header
    (attributes: PROCESSING_REQUIRED)."""
    header = 4 + 16 + 4
    if header + len(data) >= 0xFFFFFF:
        header += 4
    return section(SECTION_GUID_DEFINED, definition.raw + struct.pack("<HH", header, attributes) + data)


@dataclass
class Section:
    kind: int
    offset: int       # of the header, within the data the section was read from
    header: int       # header length, up to the section's own data
    size: int         # header and data
    data: bytes       # the section's own data, after any GUID-defined header
    definition: Guid = None
    attributes: int = 0  # of a GUID-defined section

    @property
    def end(self):
        return self.offset + self.size


def parse_sections(data, start=0, end=None):
    end = len(data) if end is None else end
    found = []
    offset = align(start, 4)
    while offset + 4 <= end:
        size, = struct.unpack_from("<I", data, offset)
        kind, size = size >> 24, size & 0xFFFFFF
        header = 4
        if size == 0xFFFFFF:
            if offset + 8 > end:
                raise FirmwareError(f"section at {offset:#x} is cut off")
            size, = struct.unpack_from("<I", data, offset + 4)
            header = 8
        if size < header or offset + size > end:
            raise FirmwareError(f"section at {offset:#x} has size {size:#x}, beyond its container")
        definition = None
        body = header
        attributes = 0
        if kind == SECTION_GUID_DEFINED:
            if size < header + 20:
                raise FirmwareError(f"GUID-defined section at {offset:#x} is too short")
            definition = Guid.read(data, offset + header)
            body, attributes = struct.unpack_from("<HH", data, offset + header + 16)
            if not header + 20 <= body <= size:
                raise FirmwareError(f"GUID-defined section at {offset:#x} has data offset {body:#x}")
        found.append(Section(kind, offset, body, size, bytes(data[offset + body:offset + size]), definition,
                             attributes))
        offset = align(offset + size, 4)
    return found


# Dependency expressions.

def depex(*protocols):
    """The expression that holds once every protocol is installed: PUSH each,
    AND them together, END."""
    if not protocols:
        return bytes([DEPEX_TRUE, DEPEX_END])
    code = bytearray()
    for number, protocol in enumerate(protocols):
        code += bytes([DEPEX_PUSH]) + protocol.raw
        if number:
            code.append(DEPEX_AND)
    return bytes(code + bytes([DEPEX_END]))


# Files.

def ffs_file(name, kind, parts, attributes=FFS_ATTRIB_CHECKSUM, erase_polarity=1):
    """A complete firmware file of sections: header with both checksums and
    the State of a valid file in a volume of the given erase polarity."""
    return file_with_body(name, kind, sections_stream(parts), attributes, erase_polarity)


def file_with_body(name, kind, body, attributes=FFS_ATTRIB_CHECKSUM, erase_polarity=1):
    large = FFS_HEADER + len(body) > 0xFFFFFF
    if large:
        attributes |= FFS_ATTRIB_LARGE_FILE
    size = (FFS_HEADER2 if large else FFS_HEADER) + len(body)
    header = bytearray(name.raw + bytes(2) + bytes([kind, attributes]))
    header += (0 if large else size).to_bytes(3, "little") + b"\0"
    if large:
        header += struct.pack("<Q", size)
    # The header checksum counts State and the file checksum as zero.
    header[16] = checksum8(header)
    header[17] = checksum8(body) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = (~FILE_STATE_VALID & 0xFF) if erase_polarity else FILE_STATE_VALID
    return bytes(header) + body


def driver_file(name, pe32, dependencies, ui_name, kind=FV_FILETYPE_DRIVER):
    """A DXE driver: its DXE_DEPEX, PE32 and USER_INTERFACE sections."""
    return ffs_file(name, kind, [section(SECTION_DXE_DEPEX, dependencies), section(SECTION_PE32, pe32),
                                 user_interface_section(ui_name)])


PAD_FILE_GUID = Guid(bytes=b"\xff" * 16)


def pad_file(size, erase_polarity=1):
    """A pad file of exactly size bytes (at least a header), its data erased."""
    if size < FFS_HEADER:
        raise FirmwareError(f"no pad file fits in {size} bytes")
    erased = b"\xff" if erase_polarity else b"\0"
    return file_with_body(PAD_FILE_GUID, FV_FILETYPE_FFS_PAD, erased * (size - FFS_HEADER), 0, erase_polarity)


@dataclass
class File:
    name: Guid
    kind: int
    attributes: int
    state: int
    offset: int       # within the volume (or the buffer it was read from)
    header: int
    size: int
    raw: bytes        # the whole file, header included

    @property
    def data(self):
        return self.raw[self.header:]

    @property
    def end(self):
        return self.offset + self.size

    @property
    def data_alignment(self):
        return DATA_ALIGNMENTS[(self.attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]

    @property
    def has_sections(self):
        return self.kind not in (FV_FILETYPE_RAW, FV_FILETYPE_FFS_PAD)

    def sections(self):
        return parse_sections(self.raw, self.header) if self.has_sections else []

    def section(self, kind):
        return next((s for s in self.sections() if s.kind == kind), None)

    @property
    def ui_name(self):
        ui = self.section(SECTION_USER_INTERFACE)
        return ui.data.decode("utf-16-le").rstrip("\0") if ui else None


def read_file(data, offset=0):
    """The file whose header is at offset, its checksums checked."""
    if offset + FFS_HEADER > len(data):
        raise FirmwareError(f"file at {offset:#x}: {len(data) - offset} bytes, less than a file header")
    name = Guid.read(data, offset)
    header_sum, file_sum, kind, attributes = data[offset + 16:offset + 20]
    size = int.from_bytes(data[offset + 20:offset + 23], "little")
    state = data[offset + 23]
    header = FFS_HEADER
    if attributes & FFS_ATTRIB_LARGE_FILE:
        if offset + FFS_HEADER2 > len(data):
            raise FirmwareError(f"file {name}: large-file header cut off")
        size, = struct.unpack_from("<Q", data, offset + 24)
        header = FFS_HEADER2
    if size < header:
        raise FirmwareError(f"file {name} at {offset:#x}: its header gives a size of {size}, less than the "
                            f"header's own {header}")
    if offset + size > len(data):
        raise FirmwareError(f"file {name} at {offset:#x}: its header gives a size of {size}, beyond the "
                            f"{len(data) - offset} bytes there")
    raw = bytes(data[offset:offset + size])
    counted = bytearray(raw[:header])
    counted[16] = counted[17] = counted[23] = 0
    if checksum8(counted) != header_sum:
        raise FirmwareError(f"file {name}: bad header checksum {header_sum:#04x} (should be "
                            f"{checksum8(counted):#04x})")
    expected = checksum8(raw[header:]) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    if file_sum != expected:
        raise FirmwareError(f"file {name}: bad file checksum {file_sum:#04x} (should be {expected:#04x})")
    return File(name, kind, attributes, state, offset, header, size, raw)


def read_ffs(data, erase_polarity=1):
    """A file that must be one complete, valid firmware file and nothing else."""
    if len(data) < FFS_HEADER:
        raise FirmwareError(f"{len(data)} bytes, less than a file header")
    found = read_file(data)
    if found.size != len(data):
        raise FirmwareError(f"its header says {found.size} bytes, the file has {len(data)}")
    expected = (~FILE_STATE_VALID & 0xFF) if erase_polarity else FILE_STATE_VALID
    if found.state != expected:
        raise FirmwareError(f"file {found.name}: state {found.state:#04x}, not a valid file's {expected:#04x}")
    found.sections()
    return found


# Volumes.

@dataclass
class Volume:
    offset: int       # within the buffer the volume was read from
    data: bytearray   # the whole volume, header included
    header_length: int
    attributes: int
    file_system: Guid

    @property
    def size(self):
        return len(self.data)

    @property
    def erase_polarity(self):
        return 1 if self.attributes & FVB2_ERASE_POLARITY else 0

    @property
    def holds_files(self):
        """Whether the volume's file system is FFS (a variable store is not)."""
        return self.file_system in (FIRMWARE_FILE_SYSTEM2_GUID, FIRMWARE_FILE_SYSTEM3_GUID)

    @property
    def erased(self):
        return 0xFF if self.erase_polarity else 0

    def copy(self):
        return Volume(self.offset, bytearray(self.data), self.header_length, self.attributes, self.file_system)

    def files(self):
        """The files in order, up to the free space."""
        found = []
        offset = align(self.header_length, FILE_ALIGNMENT)
        while offset + FFS_HEADER <= self.size:
            if all(b == self.erased for b in self.data[offset:offset + FFS_HEADER]):
                break
            item = read_file(self.data, offset)
            found.append(item)
            offset = align(item.end, FILE_ALIGNMENT)
        return found

    def free_start(self):
        files = self.files()
        return align(files[-1].end if files else self.header_length, FILE_ALIGNMENT)

    def find(self, name=None, ui_name=None):
        for item in self.files():
            if (name is not None and item.name == name) or (ui_name is not None and item.ui_name == ui_name):
                return item
        return None

    def add(self, raw_file):
        """Adds one file in the free space, with a pad file before it when its
        data alignment asks for one. Returns the offset where it lands."""
        added = read_file(raw_file)
        if self.find(name=added.name):
            raise FirmwareError(f"a file with GUID {added.name} is already in the volume")
        start = where = self.free_start()
        if (where + added.header) % added.data_alignment:
            # The smallest pad file that moves the file's data onto its
            # alignment, which counts from the volume's start.
            where = start + FFS_HEADER
            where += -(where + added.header) % added.data_alignment
        if where + added.size > self.size:
            raise FirmwareError(f"file {added.name} ({added.size} bytes) does not fit: the volume has "
                                f"{max(self.size - start, 0)} bytes free")
        if where != start:
            self.data[start:where] = pad_file(where - start, self.erase_polarity)
        self.data[where:where + added.size] = raw_file
        return where


def read_volume(data, offset=0):
    """The volume whose header is at offset."""
    if offset + 0x40 > len(data) or data[offset + 0x28:offset + 0x2C] != b"_FVH":
        raise FirmwareError(f"no firmware volume header at {offset:#x}")
    length, = struct.unpack_from("<Q", data, offset + 0x20)
    attributes, header_length, _ = struct.unpack_from("<IHH", data, offset + 0x2C)
    if length < header_length or offset + length > len(data):
        raise FirmwareError(f"volume at {offset:#x} claims {length:#x} bytes, beyond its container")
    if checksum16(bytes(data[offset:offset + header_length])) != 0:
        raise FirmwareError(f"volume at {offset:#x}: bad header checksum")
    return Volume(offset, bytearray(data[offset:offset + length]), header_length, attributes,
                  Guid.read(data, offset + 0x10))


def volumes(data):
    """Every volume found at a 4 KiB boundary of a flash image, in order."""
    found = []
    offset = 0
    while offset + 0x40 <= len(data):
        if data[offset + 0x28:offset + 0x2C] == b"_FVH":
            volume = read_volume(data, offset)
            found.append(volume)
            offset += align(volume.size, 0x1000)
        else:
            offset += 0x1000
    return found


# LZMA, as the firmware's decompressor reads it: the 13-byte header of the
# "alone" format with the real uncompressed length.

LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 24}]


def lzma_compress(data):
    packed = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    # Python writes "size unknown" (all ones), on which the firmware hangs.
    packed[5:13] = struct.pack("<Q", len(data))
    return bytes(packed)


def lzma_decompress(data):
    return lzma.decompress(data, format=lzma.FORMAT_ALONE)


# OVMF's flash image.

@dataclass
class CompressedVolumes:
    """Where the DXE drivers sit in an OVMF flash image: the FIRMWARE_VOLUME_IMAGE
    file in FVMAIN_COMPACT, its LZMA section, and the volumes it decompresses to."""
    image: bytes
    compact: Volume
    file: File
    lzma: Section
    stream: bytes          # the decompressed section stream
    inner: list            # (Section, Volume) for each FIRMWARE_VOLUME_IMAGE section in it

    @property
    def dxe(self):
        """The inner volume holding DXE drivers: the one with the most files of
        type DRIVER."""
        return max((v for _, v in self.inner), key=lambda v: sum(f.kind == FV_FILETYPE_DRIVER for f in v.files()))

    def stream_with(self, dxe):
        """The decompressed stream with the DXE volume replaced; the volume's
        size never changes, so every section stays where it was."""
        section_, volume = next((s, v) for s, v in self.inner if v is self.dxe)
        if len(dxe) != volume.size:
            raise FirmwareError("the DXE volume's size is fixed")
        start = section_.offset + section_.header
        return self.stream[:start] + bytes(dxe) + self.stream[start + volume.size:]

    def rebuild(self, stream):
        """The whole flash image with stream, compressed, in place of the
        original section; every enclosing size and checksum rebuilt and the
        image's size kept."""
        packed = guid_defined_section(LZMA_SECTION_GUID, lzma_compress(stream),
                                      attributes=self.lzma.attributes)
        # The file's other sections (if any) stay as they were around the new one.
        parts = [packed if item.offset == self.lzma.offset else self.file.raw[item.offset:item.end]
                 for item in self.file.sections()]
        new_file = ffs_file(self.file.name, self.file.kind, parts, self.file.attributes & ~FFS_ATTRIB_LARGE_FILE,
                            self.compact.erase_polarity)
        if any(f.offset > self.file.offset for f in self.compact.files()):
            raise FirmwareError("FVMAIN_COMPACT holds files after the compressed volumes; not supported")
        room = self.compact.size - self.file.offset
        if len(new_file) > room:
            raise FirmwareError(f"the compressed volumes need {len(new_file):,} bytes; FVMAIN_COMPACT has room for "
                                f"{room:,}")
        volume = bytearray(self.compact.data)
        end = self.file.offset + len(new_file)
        volume[self.file.offset:end] = new_file
        volume[end:] = bytes([self.compact.erased]) * (len(volume) - end)
        image = bytearray(self.image)
        image[self.compact.offset:self.compact.offset + self.compact.size] = volume
        return bytes(image)


def compressed_volumes(image):
    """Finds OVMF's LZMA-compressed PEI and DXE volumes in a flash image."""
    for volume in volumes(image):
        for item in volume.files() if volume.holds_files else []:
            if item.kind != FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            for found in item.sections():
                if found.kind == SECTION_GUID_DEFINED and found.definition == LZMA_SECTION_GUID:
                    try:
                        stream = lzma_decompress(found.data)
                    except lzma.LZMAError as error:
                        raise FirmwareError(f"the LZMA section in file {item.name} does not decompress: {error}")
                    inner = [(s, read_volume(stream, s.offset + s.header)) for s in parse_sections(stream)
                             if s.kind == SECTION_FIRMWARE_VOLUME_IMAGE]
                    if inner:
                        return CompressedVolumes(bytes(image), volume, item, found, stream, inner)
    raise FirmwareError("no LZMA-compressed firmware volume found: not an OVMF flash image")


def add_files(image, files):
    """The flash image with each firmware file (bytes) added to the DXE volume.
    The base image is not changed; the result has its size."""
    found = compressed_volumes(image)
    edited = found.dxe.copy()
    for raw in files:
        edited.add(raw)
    return found.rebuild(found.stream_with(edited.data))


def write_atomically(path, data):
    """Writes path in one rename, so no half-written file is ever left."""
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    driver = commands.add_parser("driver", help="write a DXE driver's firmware file")
    driver.add_argument("--guid", required=True, type=guid)
    driver.add_argument("--pe32", required=True)
    driver.add_argument("--ui", required=True)
    driver.add_argument("--depends", action="append", default=[], metavar="HEADER:SYMBOL")
    driver.add_argument("--out", required=True)
    driver.add_argument("--depex-out")
    extract = commands.add_parser("extract", help="take a driver out of an OVMF flash image")
    extract.add_argument("--ui", required=True)
    extract.add_argument("--pe32-out", required=True)
    extract.add_argument("image")
    args = parser.parse_args()

    if args.command == "extract":
        with open(args.image, "rb") as source:
            dxe = compressed_volumes(source.read()).dxe
        found = dxe.find(ui_name=args.ui)
        if found is None or found.section(SECTION_PE32) is None:
            raise FirmwareError(f"{args.image}: no driver named {args.ui} in the DXE volume")
        write_atomically(args.pe32_out, found.section(SECTION_PE32).data)
        print(found.size)
        return

    protocols = []
    for item in args.depends:
        header, _, symbol = item.rpartition(":")
        protocols.append(guid_from_header(header, symbol))
    expression = depex(*protocols)
    with open(args.pe32, "rb") as image:
        pe32 = image.read()
    write_atomically(args.out, driver_file(args.guid, pe32, expression, args.ui))
    if args.depex_out:
        write_atomically(args.depex_out, expression)


if __name__ == "__main__":
    try:
        main()
    except (FirmwareError, OSError) as error:
        raise SystemExit(f"firmware_volume.py: {error}")
