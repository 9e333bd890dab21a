# SPDX-License-Identifier: BSD-2-Clause-Patent
"""tools/lib/pi_firmware.py over synthetic volumes: both erase polarities,
FFS2 and FFS3, data alignments from 16 B to 128 KiB, files in every state, an
extension header and malformed volume headers. Each volume it writes is read
back by UEFIExtract, an independent parser, which must have nothing to say.

    pi_firmware_test.py [unittest arguments]
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
import pi_firmware as pi  # noqa: E402

# uefitool-cli's command: UEFIExtract up to Debian 12, uefiextract from 13 on.
UEFIEXTRACT = shutil.which("UEFIExtract") or shutil.which("uefiextract") or "UEFIExtract"

# The file a boot volume ends in; UEFIExtract looks for one in any image.
VOLUME_TOP_FILE = pi.guid("1BA0062E-C779-4582-8566-336AE8F78F09")
ADDED = pi.Guid(int=0xADD)
OTHER = pi.Guid(int=0x0E)
KIB = 1024


def freeform(name, data=b"payload", alignment=1, erase_polarity=1):
    """A parsed FREEFORM file of one RAW section, asking for that data
    alignment, in the form a volume of erase_polarity holds it."""
    raw = pi.ffs_file_bytes(name, pi.FV_FILETYPE_FREEFORM, [pi.section(pi.SECTION_RAW, data)],
                            pi.FFS_ATTRIB_CHECKSUM | pi.alignment_attributes(alignment), erase_polarity)
    return pi.ffs_from_bytes(raw)


def place(volume, raw, state):
    """Writes a file's bytes at the free space as it stands, in state, as a
    write that was cut short or superseded leaves it."""
    at = volume.free_start()
    raw = bytearray(raw)
    raw[23] = pi.stored_state(state, volume.erase_polarity)
    volume.data[at:at + len(raw)] = raw


def earlier(state, written=None, data=b"earlier"):
    """A copy of ADDED already there in state, of which only the first
    `written` bytes were written."""
    return lambda volume: place(volume, freeform(ADDED, data).raw[:written], state)


def marked_then_replaced(volume):
    place(volume, freeform(ADDED, b"old copy").raw, pi.FILE_MARKED_FOR_UPDATE | pi.VALID_FILE_STATE)
    place(volume, freeform(ADDED, b"new copy").raw, pi.VALID_FILE_STATE)


@dataclass
class Case:
    name: str
    volume: dict                     # volume_bytes's arguments besides the size
    added: dict = field(default_factory=dict)   # freeform's arguments besides the name
    setup: object = None             # what the volume holds before the file is added
    size: int = 0x40000
    refused: str = None              # the message, when the file must be refused
    found: bytes = b"payload"        # the RAW section data of the file named ADDED afterwards, if any
    # What UEFIExtract 0.28 says of the correct volume. It reads State not at
    # all: it counts a deleted or superseded file as a duplicate name, and
    # checks a half-written file's checksums and size as if it were complete
    # (None: nothing to learn from it). And it takes a pad file's data for
    # non-empty unless it is 0xFF, whatever the volume's erase polarity.
    extract_says: tuple = ()


PAD_DATA = "parsePadFileBody: non-UEFI data found in padding file"
DUPLICATE = f"parseVolumeBody: file with duplicate GUID {ADDED}"

CASES = [
    Case("erase polarity 1, FFS2, 16 B data alignment", {}, {"alignment": 16}),
    Case("erase polarity 0, FFS2: the file's State is 0x07 there", {"erase_polarity": 0}),
    Case("erase polarity 1, FFS3, a stand-alone file in GenFfs's form (State 0x07)", {"ffs3": True},
         {"erase_polarity": 0}),
    Case("erase polarity 1, 4 KiB data alignment: the volume's alignment raised", {}, {"alignment": 4 * KIB}),
    Case("erase polarity 0, FFS3, 64 KiB data alignment", {"erase_polarity": 0, "ffs3": True},
         {"alignment": 64 * KIB}, extract_says=(PAD_DATA,)),
    Case("DATA_ALIGNMENT_2: 128 KiB data alignment", {"ffs3": True}, {"alignment": 128 * KIB}, size=0x80000),
    Case("a weakly aligned volume refuses more alignment than its own", {"weak": True, "alignment": 16},
         {"alignment": 4 * KIB}, refused="asks for 4 KiB data alignment, more than the volume's weak alignment of 16 B",
         found=None),
    Case("a weakly aligned volume takes what its alignment covers", {"weak": True, "alignment": 4 * KIB},
         {"alignment": 4 * KIB}),
    Case("an extension header: files come after it", {"name": pi.Guid(int=0xE7)}),
    Case("a deleted copy of the GUID is not a duplicate", {},
         setup=earlier(pi.FILE_DELETED | pi.VALID_FILE_STATE), extract_says=(DUPLICATE,)),
    Case("a valid copy of the GUID is", {}, setup=earlier(pi.VALID_FILE_STATE), refused="already in the volume",
         found=b"earlier"),
    Case("a file marked for update stays until a valid copy replaces it", {},
         setup=earlier(pi.FILE_MARKED_FOR_UPDATE | pi.VALID_FILE_STATE), refused="already in the volume",
         found=b"earlier"),
    Case("a marked-for-update file replaced: the replacement counts", {}, {"name": OTHER}, setup=marked_then_replaced,
         found=b"new copy", extract_says=(DUPLICATE,)),
    Case("a header never completed is skipped", {"erase_polarity": 0},
         setup=earlier(pi.FILE_HEADER_CONSTRUCTION, written=pi.FFS_HEADER), extract_says=None),
    Case("a file whose data was never completed is skipped", {},
         setup=earlier(pi.FILE_HEADER_CONSTRUCTION | pi.FILE_HEADER_VALID, written=30), extract_says=None),
    Case("a large file into an FFS2 volume is refused", {}, {"data": bytes(0x1000000)}, size=0x1200000,
         refused="a large file, which only an FFS3 volume holds; this volume is FFS2", found=None),
    Case("a large file in an FFS3 volume", {"ffs3": True}, {"data": bytes(0x1000000)}, size=0x1200000,
         found=bytes(0x1000000)),
]


def top_file(volume):
    """Fills the free space with a top file, as a boot volume ends; in a
    volume of erase polarity 0 UEFIExtract reads free space as a file."""
    start = volume.free_start()
    volume.data[start:] = pi.file_with_body_bytes(VOLUME_TOP_FILE, pi.FV_FILETYPE_RAW,
                                                  bytes([volume.erased]) * (volume.size - start - pi.FFS_HEADER),
                                                  erase_polarity=volume.erase_polarity, large=False)


class Volumes(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pi-firmware-test-")
        self.addCleanup(shutil.rmtree, self.work)

    def uefiextract(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as out:
            out.write(data)
        said = subprocess.run([UEFIEXTRACT, path, "report"], capture_output=True, text=True, cwd=self.work)
        with open(path + ".report.txt") as report:
            return said.returncode, (said.stdout + said.stderr).splitlines(), report.read()

    def test_adding_a_file(self):
        for number, case in enumerate(CASES):
            with self.subTest(case.name):
                volume = pi.parse_volume(pi.volume_bytes(case.size, **case.volume))
                if case.setup:
                    case.setup(volume)
                before = bytes(volume.data)
                wanted = case.added.get("alignment", 1)
                added = freeform(case.added.get("name", ADDED), **{k: v for k, v in case.added.items() if k != "name"})
                if case.refused:
                    with self.assertRaises(pi.FirmwareError) as refusal:
                        volume.add(added)
                    self.assertIn(case.refused, str(refusal.exception))
                    self.assertEqual(bytes(volume.data), before, "a refusal changes nothing")
                else:
                    at = volume.add(added)
                    self.assertEqual((at + added.header) % wanted, 0, "the file's data on its alignment")
                    self.assertGreaterEqual(volume.alignment, wanted, "the volume's alignment covers the file's")
                    self.assertEqual(pi.checksum16(bytes(volume.data[:volume.header_length])), 0, "header checksum")
                    self.assertEqual(volume.data[at + 23], pi.stored_state(pi.VALID_FILE_STATE, volume.erase_polarity),
                                     "a valid file's State in this volume's erase polarity")
                    self.assertEqual(volume.files()[-1].offset, at)
                found = pi.parse_volume(bytes(volume.data)).find(name=ADDED)
                self.assertEqual(found and found.section(pi.SECTION_RAW).data, case.found)
                if case.refused or case.extract_says is None:
                    continue
                top_file(volume)
                code, said, report = self.uefiextract(f"case{number}.fv", bytes(volume.data))
                self.assertEqual((code, said), (0, list(case.extract_says)))
                self.assertIn(str(added.name), report)

    def test_stand_alone_forms(self):
        """A file on its own has a valid file's State in either sense; once in
        a volume, it takes that volume's."""
        for polarity, stored in ((0, 0x07), (1, 0xF8)):
            item = freeform(ADDED, erase_polarity=polarity)
            self.assertEqual(item.raw[23], stored)
            self.assertEqual(item.state, pi.FILE_DATA_VALID)
            for target in (0, 1):
                self.assertEqual(item.bytes_for(target)[23], (0x07, 0xF8)[target])
        deleted = bytearray(freeform(ADDED).raw)
        deleted[23] = pi.stored_state(pi.FILE_DELETED | pi.VALID_FILE_STATE, 1)
        with self.assertRaisesRegex(pi.FirmwareError, r"state 0xe8, not a valid file's: 0x07 .* or 0xf8"):
            pi.ffs_from_bytes(bytes(deleted))


def header(volume, **fields):
    """volume with header fields changed, the checksum of its 0x48-byte
    header made right again unless checksum is given."""
    data = bytearray(volume)
    offsets = {"length": (0x20, "<Q"), "header_length": (0x30, "<H"), "blocks": (0x38, "<I"),
               "block_length": (0x3C, "<I"), "ext_offset": (0x34, "<H"), "revision": (0x37, "<B")}
    for key, value in fields.items():
        if key != "checksum":
            at, form = offsets[key]
            struct.pack_into(form, data, at, value)
    if "checksum" in fields:
        data[0x32] ^= fields["checksum"]
    else:
        data[0x32:0x34] = b"\0\0"
        data[0x32:0x34] = struct.pack("<H", pi.checksum16(bytes(data[:pi.MIN_VOLUME_HEADER])))
    return bytes(data)


class Hang(Exception):
    pass


def hang(*_):
    raise Hang("parse_volume did not return within 5 s")


class MalformedHeaders(unittest.TestCase):
    """Each is refused at once, with a message that names the fault."""

    def test_refused(self):
        good = pi.volume_bytes(0x10000)
        cases = [
            ("header length 0", header(good, header_length=0, length=0), "header length 0x0"),
            ("header length below 0x48", header(good, header_length=0x40), "header length 0x40"),
            ("odd header length", header(good, header_length=0x49), "header length 0x49"),
            ("length 0", header(good, length=0), "length 0x0, less than its header's"),
            ("length past the image", header(good, length=0x20000, blocks=0x20), "length 0x20000, beyond"),
            ("bad header checksum", header(good, checksum=1), "bad header checksum"),
            ("block map short of the length", header(good, blocks=8), "block map covers 0x8000 bytes"),
            ("revision 1", header(good, revision=1), "header revision 1"),
            ("extension header past the volume", header(good, ext_offset=0xFFF8), "extension header offset"),
        ]
        # A hang (a walk that does not advance) fails fast.
        signal.signal(signal.SIGALRM, hang)
        for what, data, message in cases:
            with self.subTest(what):
                signal.alarm(5)
                try:
                    with self.assertRaises(pi.FirmwareError) as refusal:
                        pi.parse_volume(data)
                finally:
                    signal.alarm(0)
                self.assertIn(message, str(refusal.exception))

    def test_volume_bounded_by_its_section(self):
        """A FIRMWARE_VOLUME_IMAGE section's volume must end within the
        section, even where the data that follows would hold the rest."""
        good = pi.volume_bytes(0x10000)
        following = pi.section(pi.SECTION_RAW, bytes(0x10000))
        for what, held, message in [("cut to its header", good[:0x100], "runs past the end of its section"),
                                    ("whole", good, None)]:
            with self.subTest(what):
                data = pi.sections_stream([pi.section(pi.SECTION_FIRMWARE_VOLUME_IMAGE, held), following])
                found = pi.parse_sections(data)[0]
                if message is None:
                    self.assertEqual(bytes(pi.section_volume(data, found).data), good)
                    continue
                with self.assertRaises(pi.FirmwareError) as refusal:
                    pi.section_volume(data, found)
                self.assertIn(message, str(refusal.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
