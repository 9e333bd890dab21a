# SPDX-License-Identifier: BSD-2-Clause-Patent
"""OVMF's flash layout, on top of the PI firmware files of pi_firmware.py:
FVMAIN_COMPACT, the FIRMWARE_VOLUME_IMAGE file in it whose LZMA section holds
the PEI and DXE volumes, and the DXE volume, to which firmware files are
added. A flash is decompressed once when parsed and compressed once when
rebuilt. Python 3 standard library only.
"""

import glob
import hashlib
import lzma
import os
import struct
from dataclasses import dataclass

import pi_firmware as pi

LZMA_SECTION_GUID = pi.guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

# LZMA, as the firmware's decompressor reads it: the 13-byte header of the
# "alone" format with the real uncompressed length.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 24}]
LZMA_HEADER = 13
UNKNOWN_SIZE = (1 << 64) - 1
# The most a compressed section stream may hold once decompressed: OVMF's
# holds 13 MiB. A section that claims more is refused unread.
MAX_STREAM = 64 << 20
# Volumes start on a 4 KiB boundary of the flash.
VOLUME_STEP = 0x1000


# A folder of streams compressed before, each named by the SHA-256 of what
# it holds (None: each is compressed anew). Compressing OVMF's 13 MiB stream
# takes two seconds of CPU, its check against a kept copy a tenth of that;
# builds of the same files keep coming back to the same stream.
cache_folder = None
CACHE_ENTRIES = 64


def keep_streams_in(build_dir):
    """Keeps compressed streams in the build folder's lzma-cache/, the one
    tools/flash keeps."""
    global cache_folder
    cache_folder = os.path.join(build_dir, "lzma-cache")


def lzma_compress(data):
    kept_at = _kept_at(data)
    kept = _kept(kept_at, data) if kept_at else None
    if kept is not None:
        return kept
    packed = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    # Python writes "size unknown" (all ones), on which the firmware hangs.
    packed[5:13] = struct.pack("<Q", len(data))
    packed = bytes(packed)
    if kept_at:
        _keep(kept_at, packed)
    return packed


def _kept_at(data):
    """Where the cache keeps data compressed, or None without a cache."""
    if cache_folder is None:
        return None
    key = hashlib.sha256(repr(LZMA_FILTERS).encode() + data).hexdigest()
    return os.path.join(cache_folder, f"{key}.lzma")


def _kept(path, data):
    """The cache's copy of data compressed, if it has one that decompresses
    to data exactly; a damaged or stale copy is passed over."""
    try:
        with open(path, "rb") as source:
            packed = source.read()
        if packed[5:13] != struct.pack("<Q", len(data)) or _bounded_decompress(packed, len(data))[0] != data:
            return None
        os.utime(path)
    except (OSError, lzma.LZMAError, pi.FirmwareError):
        return None
    return packed


def _keep(path, packed):
    """Adds packed to the cache, which keeps the CACHE_ENTRIES used last; a
    cache that cannot be written is no fault of the flash."""
    try:
        os.makedirs(cache_folder, exist_ok=True)
        pi.write_atomically(path, packed)
        entries = sorted(glob.glob(os.path.join(cache_folder, "*.lzma")), key=os.path.getmtime, reverse=True)
        for stale in entries[CACHE_ENTRIES:]:
            os.remove(stale)
    except (OSError, pi.FirmwareError):
        pass


def lzma_decompress(data, limit=MAX_STREAM):
    """The data an LZMA section holds, of exactly the size its header gives,
    which must be at most limit: a section that claims more, or expands past
    its claim, is refused before it can fill memory."""
    if len(data) < LZMA_HEADER:
        raise pi.FirmwareError(f"{len(data)} bytes, less than the {LZMA_HEADER}-byte LZMA header")
    declared, = struct.unpack_from("<Q", data, 5)
    if declared == UNKNOWN_SIZE:
        raise pi.FirmwareError("its LZMA header gives no uncompressed size, which the firmware needs")
    if declared > limit:
        raise pi.FirmwareError(f"its LZMA header gives {declared:,} bytes uncompressed, more than the limit of "
                               f"{limit:,} ({pi.size_text(limit)})")
    try:
        out, ended = _bounded_decompress(data, declared)
    except lzma.LZMAError as error:
        raise pi.FirmwareError(_why_not(data, declared, error))
    if not ended or len(out) != declared:
        raise pi.FirmwareError(_why_not(data, declared, "the data ends first"))
    return out


def _bounded_decompress(data, declared):
    # The dictionary is allocated up front; one larger than all the data
    # could fill is refused too.
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=MAX_STREAM + (1 << 20))
    out = decoder.decompress(data, max_length=declared + 1)
    return out, decoder.eof


def _why_not(data, declared, error):
    """What an LZMA stream that fails to decompress at its declared size
    holds: read again as of unknown size, for at most one byte more."""
    unsized = bytearray(data)
    unsized[5:LZMA_HEADER] = struct.pack("<Q", UNKNOWN_SIZE)
    try:
        out, ended = _bounded_decompress(bytes(unsized), declared)
    except lzma.LZMAError:
        return f"it does not decompress: {error}"
    if len(out) > declared:
        return f"it expands past the {declared:,} bytes its LZMA header gives"
    if ended:
        return f"it expands to {len(out):,} bytes, not the {declared:,} its LZMA header gives"
    return f"it does not decompress: {error}"


def volumes(image):
    """Every volume at a 4 KiB boundary of a flash image, in order; a
    malformed volume header is refused."""
    found = []
    offset = 0
    while offset + pi.MIN_VOLUME_HEADER <= len(image):
        if image[offset + 0x28:offset + 0x2C] == b"_FVH":
            volume = pi.parse_volume(image, offset)
            found.append(volume)
            offset += pi.align(volume.size, VOLUME_STEP)
        else:
            offset += VOLUME_STEP
    return found


@dataclass
class Rebuilt:
    image: bytes       # the whole flash, the base's size
    dxe: pi.Volume     # the DXE volume as it now is
    packed_size: int   # the compressed volumes' file in FVMAIN_COMPACT


@dataclass
class Flash:
    """An OVMF flash image as parsed: FVMAIN_COMPACT, its FIRMWARE_VOLUME_IMAGE
    file and LZMA section, the decompressed section stream and the volumes in
    it."""
    image: bytes
    compact: pi.Volume
    file: pi.File
    lzma: pi.Section
    stream: bytes          # the decompressed section stream
    inner: list            # (Section, Volume) for each FIRMWARE_VOLUME_IMAGE section in it
    dxe_at: int            # the index in inner of the DXE volume

    @property
    def dxe(self):
        """The inner volume holding DXE drivers (a copy each time, to add to)."""
        return self.inner[self.dxe_at][1].copy()

    @property
    def room(self):
        """What FVMAIN_COMPACT has for the compressed volumes' file."""
        return self.compact.size - self.file.offset

    def stream_with(self, dxe):
        """The decompressed stream with the DXE volume (a Volume) in place of
        the original; its size never changes, so every section stays where it
        was."""
        section, volume = self.inner[self.dxe_at]
        if dxe.size != volume.size:
            raise pi.FirmwareError("the DXE volume's size is fixed")
        start = section.offset + section.header
        return self.stream[:start] + bytes(dxe.data) + self.stream[start + volume.size:]

    def packed(self, dxe):
        """The stream with the DXE volume dxe, compressed as the flash carries
        it."""
        return lzma_compress(self.stream_with(dxe))

    def rebuilt(self, dxe):
        """The whole flash with the DXE volume dxe, compressed, in place of the
        original section; every enclosing size and checksum rebuilt and the
        image's size kept."""
        packed = pi.guid_defined_section(LZMA_SECTION_GUID, self.packed(dxe), attributes=self.lzma.attributes)
        # The file's other sections (if any) stay as they were around the new one.
        parts = [packed if item.offset == self.lzma.offset else self.file.raw[item.offset:item.end]
                 for item in self.file.sections()]
        new_file = pi.ffs_file_bytes(self.file.name, self.file.kind, parts, self.file.attributes,
                                     self.compact.erase_polarity)
        if len(new_file) > self.room:
            raise pi.FirmwareError(f"the compressed volumes need {len(new_file):,} bytes; FVMAIN_COMPACT has "
                                   f"room for {self.room:,}")
        volume = bytearray(self.compact.data)
        end = self.file.offset + len(new_file)
        volume[self.file.offset:end] = new_file
        volume[end:] = bytes([self.compact.erased]) * (len(volume) - end)
        image = bytearray(self.image)
        image[self.compact.offset:self.compact.offset + self.compact.size] = volume
        return Rebuilt(bytes(image), dxe, len(new_file))

    def with_files(self, files):
        """The flash with each parsed file added to the DXE volume, in order."""
        dxe = self.dxe
        for item in files:
            dxe.add(item)
        return self.rebuilt(dxe)


def flash_from_bytes(image):
    """Finds OVMF's LZMA-compressed PEI and DXE volumes in a flash image and
    decompresses them."""
    for volume in volumes(image):
        for item in volume.files() if volume.holds_files else []:
            if item.kind != pi.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            for found in item.sections():
                if found.kind != pi.SECTION_GUID_DEFINED or found.definition != LZMA_SECTION_GUID:
                    continue
                try:
                    stream = lzma_decompress(found.data)
                    inner = [(s, pi.section_volume(stream, s)) for s in pi.parse_sections(stream)
                             if s.kind == pi.SECTION_FIRMWARE_VOLUME_IMAGE]
                except pi.FirmwareError as error:
                    raise pi.FirmwareError(f"the LZMA section in file {item.name}: {error}")
                if not inner:
                    continue
                if any(f.offset > item.offset for f in volume.walk()[0]):
                    raise pi.FirmwareError("FVMAIN_COMPACT holds files after the compressed volumes; not supported")
                # The DXE volume: the one with the most files of type DRIVER.
                drivers = [sum(f.kind == pi.FV_FILETYPE_DRIVER for f in v.files()) for _, v in inner]
                return Flash(bytes(image), volume, item, found, stream, inner, drivers.index(max(drivers)))
    raise pi.FirmwareError("no LZMA-compressed firmware volume found: not an OVMF flash image")


def flash_from_path(path):
    try:
        with open(path, "rb") as source:
            image = source.read()
    except OSError as error:
        raise pi.FirmwareError(f"{path}: {error.strerror}")
    try:
        return flash_from_bytes(image)
    except pi.FirmwareError as error:
        raise pi.FirmwareError(f"{path}: {error}")

