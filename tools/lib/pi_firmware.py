# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware files and volumes as the PI specification (Volume 3) lays them
out: GUIDs, sections, FFS files with their checksums, State and alignment,
dependency expressions, and firmware volumes of either erase polarity in the
FFS2 and FFS3 file systems. It knows no platform's layout; tools/lib/ovmf_flash.py
builds OVMF's flash on top of it. Python 3 standard library only.

Names say what a function takes: `..._bytes` a file's bytes, `..._path` a
path, and a File the file as parsed.
"""

import os
import re
import struct
import tempfile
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
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
# The file checksum of a file whose checksum attribute is off.
FFS_FIXED_CHECKSUM = 0xAA

# File State bits as they read in a volume whose erased bytes are 0x00; a
# volume of erase polarity 1 stores them inverted. A file's state is its
# highest set bit.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_MARKED_FOR_UPDATE = 0x08
FILE_DELETED = 0x10
FILE_HEADER_INVALID = 0x20
# The State byte of a complete file, as GenFfs writes a stand-alone one and
# as it reads in a volume of erase polarity 0.
VALID_FILE_STATE = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

# Volume attributes.
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT = 0x001F0000
FVB2_WEAK_ALIGNMENT = 0x80000000

# Dependency expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

FFS_HEADER = 24
FFS_HEADER2 = 32
# The largest size a file's 24-bit Size field holds.
MAX_SMALL_FILE = 0xFFFFFF
FILE_ALIGNMENT = 8
VOLUME_HEADER = 0x38          # up to the block map
MIN_VOLUME_HEADER = 0x48      # with one block map entry and its terminator
EXT_HEADER = 20
FVH_REVISION = 2


class FirmwareError(Exception):
    pass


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
PAD_FILE_GUID = Guid(bytes=b"\xff" * 16)

# Reads `{0x5E90A50D, 0x6955, 0x4A49, {0x90, 0x32, ...}}` after NAME in a C or
# C++ header: `NAME = {...}`, or `#define NAME {...}`, continued lines included.
_CXX_GUID = r"{\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*{([^}]*)}\s*}"


def guid_from_header_path(path, name):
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


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    return -sum(data) & 0xFF


def checksum16(data):
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def size_text(value):
    """16 B, 4 KiB, 16 MiB: how alignments are named in messages."""
    for unit, shift in (("MiB", 20), ("KiB", 10)):
        if value >= 1 << shift and value % (1 << shift) == 0:
            return f"{value >> shift} {unit}"
    return f"{value} B"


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

def data_alignment(attributes):
    """The alignment of a file's data that its attributes ask for: bits 3-5
    pick 1 B to 64 KiB, or with DATA_ALIGNMENT_2 set 128 KiB to 16 MiB."""
    bits = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        return 128 * 1024 << bits
    return (1, 16, 128, 512, 1024, 4096, 32768, 65536)[bits]


def alignment_attributes(alignment):
    """The attribute bits that ask for exactly that data alignment."""
    for attributes in [bits << 3 | high for high in (0, FFS_ATTRIB_DATA_ALIGNMENT_2) for bits in range(8)]:
        if data_alignment(attributes) == alignment:
            return attributes
    raise FirmwareError(f"no file data alignment of {size_text(alignment)}")


def stored_state(state, erase_polarity):
    """The State byte as a volume of the given erase polarity stores it."""
    return ~state & 0xFF if erase_polarity else state


def ffs_file_bytes(name, kind, parts, attributes=FFS_ATTRIB_CHECKSUM, erase_polarity=1):
    """A complete firmware file of sections: header with both checksums and
    the State of a valid file in a volume of the given erase polarity (a large
    file when it needs more than the 24-bit size)."""
    return file_with_body_bytes(name, kind, sections_stream(parts), attributes, erase_polarity)


def file_with_body_bytes(name, kind, body, attributes=FFS_ATTRIB_CHECKSUM, erase_polarity=1, large=None):
    large = FFS_HEADER + len(body) > MAX_SMALL_FILE if large is None else large
    attributes = attributes & ~FFS_ATTRIB_LARGE_FILE | (FFS_ATTRIB_LARGE_FILE if large else 0)
    size = (FFS_HEADER2 if large else FFS_HEADER) + len(body)
    header = bytearray(name.raw + bytes(2) + bytes([kind, attributes]))
    header += (0 if large else size).to_bytes(3, "little") + b"\0"
    if large:
        header += struct.pack("<Q", size)
    # The header checksum counts State and the file checksum as zero.
    header[16] = checksum8(header)
    header[17] = checksum8(body) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = stored_state(VALID_FILE_STATE, erase_polarity)
    return bytes(header) + body


def driver_file_bytes(name, pe32, dependencies, ui_name, kind=FV_FILETYPE_DRIVER, erase_polarity=0):
    """A DXE driver: its DXE_DEPEX, PE32 and USER_INTERFACE sections; by
    default a stand-alone file as GenFfs writes it (State 0x07), which GenFv
    and tools/flash both place."""
    return ffs_file_bytes(name, kind, [section(SECTION_DXE_DEPEX, dependencies), section(SECTION_PE32, pe32),
                                       user_interface_section(ui_name)], erase_polarity=erase_polarity)


def pad_file_bytes(size, erase_polarity=1):
    """A pad file of exactly size bytes (at least a header), its data erased;
    a large one past 16 MiB."""
    if size < FFS_HEADER:
        raise FirmwareError(f"no pad file fits in {size} bytes")
    large = size > MAX_SMALL_FILE
    erased = b"\xff" if erase_polarity else b"\0"
    return file_with_body_bytes(PAD_FILE_GUID, FV_FILETYPE_FFS_PAD,
                                erased * (size - (FFS_HEADER2 if large else FFS_HEADER)), 0, erase_polarity, large)


@dataclass
class File:
    name: Guid
    kind: int
    attributes: int
    state: int        # the highest State bit, as in a volume of erase polarity 0
    offset: int       # within the volume (or the buffer it was read from)
    header: int
    size: int
    raw: bytes        # the whole file, header included, State as it was read

    @property
    def data(self):
        return self.raw[self.header:]

    @property
    def end(self):
        return self.offset + self.size

    @property
    def large(self):
        return bool(self.attributes & FFS_ATTRIB_LARGE_FILE)

    @property
    def data_alignment(self):
        return data_alignment(self.attributes)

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
        return ucs2_text(ui) if ui else None

    def bytes_for(self, erase_polarity):
        """The file as a volume of that erase polarity holds it: a valid
        file's State in its sense (State is outside both checksums)."""
        raw = bytearray(self.raw)
        raw[23] = stored_state(VALID_FILE_STATE, erase_polarity)
        return bytes(raw)


def ucs2_text(found):
    """The string a USER_INTERFACE section holds: 2-byte characters, up to
    its NUL; data of an odd length or a lone surrogate is no such string."""
    where = f"its USER_INTERFACE section at {found.offset:#x}"
    if len(found.data) % 2:
        raise FirmwareError(f"{where}: {len(found.data)} bytes, an odd length, so no string of 2-byte characters")
    try:
        return found.data.decode("utf-16-le").rstrip("\0")
    except UnicodeDecodeError as error:
        raise FirmwareError(f"{where}: not a UCS-2 string (a lone surrogate at byte {error.start})")


def file_state(stored, erase_polarity):
    """A file's state: the highest of the six State bits set, read in the
    volume's sense (bits 6 and 7 are reserved)."""
    bits = (stored ^ 0xFF if erase_polarity else stored) & 0x3F
    return 1 << (bits.bit_length() - 1) if bits else 0


def parse_file(data, offset=0, state=FILE_DATA_VALID, large_files=True):
    """The file whose header is at offset, in state (as file_state reads it).
    Its header checksum is checked, and its file checksum too once its data
    is valid."""
    if offset + FFS_HEADER > len(data):
        raise FirmwareError(f"file at {offset:#x}: {len(data) - offset} bytes, less than a file header")
    name = Guid.read(data, offset)
    header_sum, file_sum, kind, attributes = data[offset + 16:offset + 20]
    size = int.from_bytes(data[offset + 20:offset + 23], "little")
    header = FFS_HEADER
    if attributes & FFS_ATTRIB_LARGE_FILE:
        if not large_files:
            raise FirmwareError(f"file {name} at {offset:#x} is a large file, which only an FFS3 volume holds")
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
    if state >= FILE_DATA_VALID:
        expected = checksum8(raw[header:]) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
        if file_sum != expected:
            raise FirmwareError(f"file {name}: bad file checksum {file_sum:#04x} (should be {expected:#04x})")
    return File(name, kind, attributes, state, offset, header, size, raw)


def ffs_from_bytes(data):
    """A stand-alone firmware file: one complete, valid file and nothing
    else, in either form it comes in: State 0x07 as GenFfs writes it (and a
    volume of erase polarity 0 holds it), or 0xF8 as taken out of a volume of
    erase polarity 1."""
    if len(data) < FFS_HEADER:
        raise FirmwareError(f"{len(data)} bytes, less than a file header")
    stored = data[23]
    forms = {VALID_FILE_STATE: 0, stored_state(VALID_FILE_STATE, 1): 1}
    if stored not in forms:
        raise FirmwareError(f"file {Guid.read(data)}: state {stored:#04x}, not a valid file's: {VALID_FILE_STATE:#04x} "
                            f"(stand-alone, or in a volume of erase polarity 0) or "
                            f"{stored_state(VALID_FILE_STATE, 1):#04x} (in a volume of erase polarity 1)")
    found = parse_file(data)
    if found.size != len(data):
        raise FirmwareError(f"its header says {found.size} bytes, the file has {len(data)}")
    found.sections()
    # Its name is printed and looked up; a UI section that is no string is
    # refused here, before anything is written.
    found.ui_name
    return found


def ffs_from_path(path):
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError as error:
        raise FirmwareError(f"{path}: {error.strerror}")
    # An .efi for its .ffs is a likely slip.
    if data[:2] == b"MZ":
        raise FirmwareError(f"{path}: a PE image, not a firmware file: give the .ffs")
    try:
        return ffs_from_bytes(data)
    except FirmwareError as error:
        raise FirmwareError(f"{path} is not a valid firmware file: {error}")


def write_atomically(path, data):
    """Writes path in one rename, so no half-written file is ever left. The
    folder must exist: a mistyped one is refused, not made."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FirmwareError(f"{path}: no folder {folder}")
    # A name of its own, so that no file it did not make is written or removed.
    try:
        handle, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", dir=folder)
    except OSError as error:
        raise FirmwareError(f"{path}: {error.strerror}")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(temporary, 0o666 & ~current_umask())
        os.replace(temporary, path)
    except OSError as error:
        raise FirmwareError(f"{path}: {error.strerror}")
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# Volumes.

@dataclass
class Volume:
    offset: int       # within the buffer the volume was read from
    data: bytearray   # the whole volume, header included

    @property
    def size(self):
        return len(self.data)

    @property
    def file_system(self):
        return Guid.read(self.data, 0x10)

    @property
    def attributes(self):
        return struct.unpack_from("<I", self.data, 0x2C)[0]

    @property
    def header_length(self):
        return struct.unpack_from("<H", self.data, 0x30)[0]

    @property
    def ext_header_offset(self):
        return struct.unpack_from("<H", self.data, 0x34)[0]

    @property
    def erase_polarity(self):
        return 1 if self.attributes & FVB2_ERASE_POLARITY else 0

    @property
    def erased(self):
        return 0xFF if self.erase_polarity else 0

    @property
    def alignment(self):
        return 1 << ((self.attributes & FVB2_ALIGNMENT) >> 16)

    @property
    def ffs3(self):
        return self.file_system == FIRMWARE_FILE_SYSTEM3_GUID

    @property
    def holds_files(self):
        """Whether the volume's file system is FFS (a variable store is not)."""
        return self.file_system in (FIRMWARE_FILE_SYSTEM2_GUID, FIRMWARE_FILE_SYSTEM3_GUID)

    def without(self, item):
        """A copy of the volume with the file item's bytes erased, as though it
        had never been written."""
        copy = self.copy()
        copy.data[item.offset:item.end] = bytes([self.erased]) * item.size
        return copy

    def copy(self):
        return Volume(self.offset, bytearray(self.data))

    @property
    def files_start(self):
        """Where files begin: after the extension header when there is one
        (which some builders put in a pad file of its own), else after the
        header."""
        ext = self.ext_header_offset
        if not ext:
            return align(self.header_length, FILE_ALIGNMENT)
        ext_size, = struct.unpack_from("<I", self.data, ext + 16)
        return align(ext + ext_size, FILE_ALIGNMENT)

    def walk(self):
        """Every file up to the free space, whatever its state, and where the
        free space starts. A file whose header was never completed (or is
        marked invalid) takes up only its header."""
        found = []
        offset = self.files_start
        while offset + FFS_HEADER <= self.size:
            if all(b == self.erased for b in self.data[offset:offset + FFS_HEADER]):
                break
            state = file_state(self.data[offset + 23], self.erase_polarity)
            if state in (FILE_HEADER_CONSTRUCTION, FILE_HEADER_INVALID):
                large = self.ffs3 and self.data[offset + 19] & FFS_ATTRIB_LARGE_FILE
                offset = align(offset + (FFS_HEADER2 if large else FFS_HEADER), FILE_ALIGNMENT)
                continue
            if state == 0:
                raise FirmwareError(f"file at {offset:#x}: State {self.data[offset + 23]:#04x} has no state bit set")
            item = parse_file(self.data, offset, state, large_files=self.ffs3)
            found.append(item)
            offset = align(item.end, FILE_ALIGNMENT)
        return found, min(offset, self.size)

    def files(self):
        """The files the volume holds: the valid ones, and one marked for
        update as long as no valid file of its name has replaced it. Deleted
        and half-written files are not among them."""
        walked, _ = self.walk()
        valid = {f.name for f in walked if f.state == FILE_DATA_VALID}
        return [f for f in walked if f.state == FILE_DATA_VALID
                or (f.state == FILE_MARKED_FOR_UPDATE and f.name not in valid)]

    def free_start(self):
        return self.walk()[1]

    def find(self, name=None, ui_name=None):
        for item in self.files():
            if (name is not None and item.name == name) or (ui_name is not None and item.ui_name == ui_name):
                return item
        return None

    def set_attributes(self, attributes):
        self.data[0x2C:0x30] = struct.pack("<I", attributes)
        self.data[0x32:0x34] = b"\0\0"
        self.data[0x32:0x34] = struct.pack("<H", checksum16(bytes(self.data[:self.header_length])))

    def add(self, added):
        """Adds a parsed file in the free space, a valid file in this volume's
        erase polarity, with a pad file before it when its data alignment asks
        for one; the volume's own alignment is raised to cover it. Returns the
        offset where it lands."""
        if self.find(name=added.name):
            raise FirmwareError(f"a file with GUID {added.name} is already in the volume")
        if added.large and not self.ffs3:
            raise FirmwareError(f"file {added.name} ({added.size:,} bytes) is a large file, which only an FFS3 "
                                "volume holds; this volume is FFS2")
        wanted = added.data_alignment
        if wanted > self.alignment and self.attributes & FVB2_WEAK_ALIGNMENT:
            raise FirmwareError(f"file {added.name} asks for {size_text(wanted)} data alignment, more than the "
                                f"volume's weak alignment of {size_text(self.alignment)}")
        start = where = self.free_start()
        if (where + added.header) % wanted:
            # The smallest pad file that moves the file's data onto its
            # alignment, which counts from the volume's start.
            where = start + FFS_HEADER
            where += -(where + added.header) % wanted
            if where - start > MAX_SMALL_FILE and not self.ffs3:
                raise FirmwareError(f"file {added.name}: its {size_text(wanted)} data alignment needs a large pad "
                                    "file, which only an FFS3 volume holds; this volume is FFS2")
        if where + added.size > self.size:
            raise FirmwareError(f"file {added.name} ({added.size:,} bytes) does not fit: the volume has "
                                f"{max(self.size - start, 0):,} bytes free")
        if wanted > self.alignment:
            # The volume's loader places it on its alignment; the file's data
            # is only aligned in memory when that covers the file's.
            self.set_attributes(self.attributes & ~FVB2_ALIGNMENT | (wanted.bit_length() - 1) << 16)
        if where != start:
            self.data[start:where] = pad_file_bytes(where - start, self.erase_polarity)
        self.data[where:where + added.size] = added.bytes_for(self.erase_polarity)
        return where


def parse_volume(data, offset=0, end=None):
    """The volume whose header is at offset, its header checked; it must end
    by end (default: the end of data)."""
    end = len(data) if end is None else end

    def refuse(why):
        raise FirmwareError(f"volume at {offset:#x}: {why}")

    if offset + MIN_VOLUME_HEADER > end or data[offset + 0x28:offset + 0x2C] != b"_FVH":
        raise FirmwareError(f"no firmware volume header at {offset:#x}")
    length, = struct.unpack_from("<Q", data, offset + 0x20)
    _, header_length, _, ext_offset, _, revision = struct.unpack_from("<IHHHBB", data, offset + 0x2C)
    if header_length < MIN_VOLUME_HEADER or header_length % 2:
        refuse(f"header length {header_length:#x}, not an even length of at least {MIN_VOLUME_HEADER:#x}")
    if length < header_length:
        refuse(f"length {length:#x}, less than its header's {header_length:#x}")
    if offset + length > end:
        refuse(f"length {length:#x}, beyond the {end - offset:#x} bytes there")
    if revision != FVH_REVISION:
        refuse(f"header revision {revision}, not {FVH_REVISION}")
    if checksum16(bytes(data[offset:offset + header_length])) != 0:
        refuse("bad header checksum")
    covered = 0
    at = offset + VOLUME_HEADER
    while True:
        if at + 8 > offset + header_length:
            refuse("its block map has no end within the header")
        blocks, block_length = struct.unpack_from("<II", data, at)
        at += 8
        if (blocks, block_length) == (0, 0):
            break
        if not blocks or not block_length:
            refuse(f"block map entry of {blocks} blocks of {block_length:#x} bytes")
        covered += blocks * block_length
    if covered != length:
        refuse(f"its block map covers {covered:#x} bytes, its length is {length:#x}")
    if ext_offset:
        if ext_offset < header_length or ext_offset + EXT_HEADER > length:
            refuse(f"extension header offset {ext_offset:#x} outside the volume's data")
        ext_size, = struct.unpack_from("<I", data, offset + ext_offset + 16)
        if ext_size < EXT_HEADER or ext_offset + ext_size > length:
            refuse(f"extension header of {ext_size:#x} bytes at {ext_offset:#x}")
    return Volume(offset, bytearray(data[offset:offset + length]))


def section_volume(data, found):
    """The volume a FIRMWARE_VOLUME_IMAGE section (a Section of data) holds:
    it starts at the section's data and must end within the section, so that
    writing it back never reaches the section that follows."""
    start = found.offset + found.header
    if start + VOLUME_HEADER <= found.end:
        length, = struct.unpack_from("<Q", data, start + 0x20)
        if start + length > found.end:
            raise FirmwareError(f"the volume in the FIRMWARE_VOLUME_IMAGE section at {found.offset:#x}: length "
                                f"{length:#x} runs past the end of its section, which holds "
                                f"{found.end - start:#x} bytes of it")
    try:
        return parse_volume(data, start, found.end)
    except FirmwareError as error:
        raise FirmwareError(f"the FIRMWARE_VOLUME_IMAGE section at {found.offset:#x}: {error}")


def volume_bytes(size, erase_polarity=1, ffs3=False, alignment=16, weak=False, name=None, block_size=0x1000):
    """An empty volume of one block map entry, erased; with a name, an
    extension header that holds it right after the header."""
    if size % block_size:
        raise FirmwareError(f"a volume of {size:#x} bytes is no whole number of {block_size:#x}-byte blocks")
    attributes = 0x0004FEFF & ~FVB2_ERASE_POLARITY & ~FVB2_ALIGNMENT
    attributes |= (FVB2_ERASE_POLARITY if erase_polarity else 0) | (alignment.bit_length() - 1) << 16
    attributes |= FVB2_WEAK_ALIGNMENT if weak else 0
    file_system = FIRMWARE_FILE_SYSTEM3_GUID if ffs3 else FIRMWARE_FILE_SYSTEM2_GUID
    header = bytearray(16) + file_system.raw + struct.pack("<Q4sIHHHBB", size, b"_FVH", attributes,
                                                           MIN_VOLUME_HEADER, 0, MIN_VOLUME_HEADER if name else 0,
                                                           0, FVH_REVISION)
    header += struct.pack("<IIII", size // block_size, block_size, 0, 0)
    header[0x32:0x34] = struct.pack("<H", checksum16(bytes(header)))
    if name:
        header += name.raw + struct.pack("<I", EXT_HEADER)
    return bytes(header) + bytes([0xFF if erase_polarity else 0]) * (size - len(header))
