# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware files the build writes, the EDK II INF that describes them, and
tools/flash: its output as UEFIExtract (an independent parser) reads it, and
its refusals.

    flash_test.py --build DIR [unittest arguments, e.g. FirmwareFiles]
"""

import contextlib
import hashlib
import importlib.machinery
import importlib.util
import io
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402

BUILD = None
FLASH = os.path.join(SOURCE, "tools", "flash")
BASE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
# The Secure Boot build, the other base the firmware tests flash.
SECURE_BASE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"

# As the README and the platform services' documents give them.
TABLE_SERVICE = "5E90A50D-6955-4A49-9032-DA3812F8E8E5"
PROCESSOR_INFO = "CDC636F9-55BE-4A20-992F-38E8CC8F6325"
EFI_SMBIOS_PROTOCOL = "03583FF6-CB36-4940-947E-B9B39F4AFAF7"
DRIVER_FILE = "2E5286D4-0220-4A34-ABD8-4DAAF6D2A563"
PLATFORM_FILE = "0A65DBCB-7D9B-488E-9812-E66F28962B14"
# OVMF's SMBIOS platform driver, a file already in the DXE volume.
OVMF_SMBIOS_PLATFORM = "4110465D-5FF3-4F4B-B580-24ED0D06747A"


def le(text):
    return uuid.UUID(text).bytes_le


def built(name):
    with open(os.path.join(BUILD, name), "rb") as source:
        return source.read()


def main_ui_name():
    """The UI name of build/ProcessorSmbiosDxe.ffs: "ProcessorSmbiosDxe", or
    with PROCESSOR_SMBIOS_L3 on the L3 image's."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        l3 = re.search(r"^PROCESSOR_SMBIOS_L3:BOOL=(ON|1|TRUE|YES|Y)$", cache.read(), re.M | re.I)
    return "ProcessorSmbiosDxe (L3)" if l3 else "ProcessorSmbiosDxe"


def read_inf(path):
    """[Section] -> list of its lines, comments and blanks dropped."""
    sections = {}
    current = None
    with open(path) as inf:
        for line in inf:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), [])
            else:
                current.append(line)
    return sections


class FirmwareFiles(unittest.TestCase):
    """The bytes of build/ProcessorSmbiosDxe.ffs and TestPlatform.ffs, checked
    by hand rather than through the module that wrote them."""

    def check_file(self, raw, name, depex, pe32, ui):
        header, body = raw[:24], raw[24:]
        self.assertEqual(header[:16], le(name))
        self.assertEqual(header[18], 0x07, "type DRIVER")
        self.assertEqual(header[19] & 0x01, 0, "not a large file")
        self.assertEqual(int.from_bytes(header[20:23], "little"), len(raw), "size")
        self.assertEqual(header[23], 0xF8, "state of a valid file in an erase-polarity-1 volume")
        # The header checksum counts State and the file checksum as zero.
        self.assertEqual((sum(header) - header[17] - header[23]) & 0xFF, 0, "header checksum")
        if header[19] & 0x40:
            self.assertEqual((sum(body) + header[17]) & 0xFF, 0, "file checksum")
        else:
            self.assertEqual(header[17], 0xAA, "fixed file checksum")

        sections = []
        offset = end = 24
        while offset < len(raw):
            size = int.from_bytes(raw[offset:offset + 3], "little")
            sections.append((raw[offset + 3], raw[offset + 4:offset + size]))
            end = offset + size
            # The next section starts on 4 bytes.
            offset = (end + 3) & ~3
        self.assertEqual(end, len(raw), "the last section ends the file")
        self.assertEqual([kind for kind, _ in sections], [0x13, 0x10, 0x15], "DXE_DEPEX, PE32, USER_INTERFACE")
        self.assertEqual(sections[0][1], depex)
        self.assertEqual(sections[1][1], pe32, "the PE32 section holds the image as built")
        self.assertEqual(sections[2][1], (ui + "\0").encode("utf-16-le"))

    def test_driver_file(self):
        depex = bytes([0x02]) + le(TABLE_SERVICE) + bytes([0x02]) + le(PROCESSOR_INFO) + bytes([0x03, 0x08])
        self.assertEqual(built("ProcessorSmbiosDxe.depex"), depex, "PUSH table service, PUSH info, AND, END")
        self.check_file(built("ProcessorSmbiosDxe.ffs"), DRIVER_FILE, depex, built("ProcessorSmbiosDxe.efi"),
                        main_ui_name())

    def test_l3_file(self):
        """The L3 image's file, beside the build's own, is named as one."""
        depex = bytes([0x02]) + le(TABLE_SERVICE) + bytes([0x02]) + le(PROCESSOR_INFO) + bytes([0x03, 0x08])
        self.check_file(built("l3/ProcessorSmbiosDxe.ffs"), DRIVER_FILE, depex, built("l3/ProcessorSmbiosDxe.efi"),
                        "ProcessorSmbiosDxe (L3)")

    def test_debug_file(self):
        """The debug image's file is named as one, whatever port it logs on."""
        depex = bytes([0x02]) + le(TABLE_SERVICE) + bytes([0x02]) + le(PROCESSOR_INFO) + bytes([0x03, 0x08])
        self.check_file(built("debug/ProcessorSmbiosDxe.ffs"), DRIVER_FILE, depex,
                        built("debug/ProcessorSmbiosDxe.efi"), "ProcessorSmbiosDxe (debug 0x402)")

    def test_platform_file(self):
        depex = bytes([0x02]) + le(EFI_SMBIOS_PROTOCOL) + bytes([0x08])
        self.check_file(built("TestPlatform.ffs"), PLATFORM_FILE, depex, built("TestPlatform.efi"), "TestPlatform")

    def test_depex_guids_are_the_headers(self):
        for header, symbol, text in (("packaging/Include/Protocol/PlatformSmbiosTable.h",
                                      "PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID", TABLE_SERVICE),
                                     ("packaging/Include/Protocol/ProcessorInfo.h", "PROCESSOR_INFO_PROTOCOL_GUID",
                                      PROCESSOR_INFO)):
            self.assertEqual(str(pi.guid_from_header_path(os.path.join(SOURCE, header), symbol)), text)

    def test_inf_describes_the_build(self):
        inf = read_inf(os.path.join(SOURCE, "packaging", "ProcessorSmbiosDxe.inf"))
        defines = dict(re.split(r"\s*=\s*", line, maxsplit=1) for line in inf["Defines"])
        self.assertEqual(defines["MODULE_TYPE"], "DXE_DRIVER")
        self.assertEqual(defines["FILE_GUID"].upper(), DRIVER_FILE)
        self.assertEqual(defines["BASE_NAME"], "ProcessorSmbiosDxe")
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
            version = re.search(r"project\(ProcessorSmbiosDxe VERSION ([0-9.]+)", cmake.read())[1]
        self.assertEqual(defines["VERSION_STRING"], version, "the INF's version against the project's")
        binaries = dict(line.split("|")[:2] for line in inf["Binaries.X64"])
        self.assertEqual(set(binaries), {"PE32", "DXE_DEPEX"})
        parsed = pi.ffs_from_bytes(built("ProcessorSmbiosDxe.ffs"))
        self.assertEqual(str(parsed.name), defines["FILE_GUID"].upper())
        self.assertEqual(parsed.ui_name, main_ui_name())
        self.assertTrue(parsed.ui_name.startswith(defines["BASE_NAME"]))
        # The files it names are those the build writes, with the bytes the
        # firmware file carries.
        self.assertEqual(built(binaries["PE32"]), parsed.section(pi.SECTION_PE32).data)
        self.assertEqual(built(binaries["DXE_DEPEX"]), parsed.section(pi.SECTION_DXE_DEPEX).data)


class DxeVolume(unittest.TestCase):
    """Adding to OVMF's DXE volume, below tools/flash."""

    def test_pad_file_before_aligned_data(self):
        dxe = ovmf_flash.flash_from_path(BASE).dxe
        before = dxe.files()
        self.assertEqual(dxe.alignment, 16, "OVMF's DXE volume as shipped")
        start = dxe.free_start()
        aligned = pi.ffs_from_bytes(pi.ffs_file_bytes(pi.Guid(int=7), pi.FV_FILETYPE_FREEFORM,
                                                      [pi.section(pi.SECTION_RAW, b"aligned")],
                                                      attributes=pi.FFS_ATTRIB_CHECKSUM | 5 << 3))
        where = dxe.add(aligned)
        self.assertEqual((where + 24) % 4096, 0, "the file's data starts on 4 KiB of the volume")
        self.assertEqual(dxe.alignment, 4096, "the volume's alignment covers the file's")
        self.assertEqual(pi.checksum16(bytes(dxe.data[:dxe.header_length])), 0, "the volume's header checksum")
        after = dxe.files()
        self.assertEqual([f.raw for f in after[:len(before)]], [f.raw for f in before], "the files already there")
        pad, added = after[len(before):]
        self.assertEqual((pad.kind, pad.offset, pad.end), (pi.FV_FILETYPE_FFS_PAD, start, where))
        self.assertEqual(pad.raw[23], 0xF8)
        self.assertEqual(added.raw, aligned.raw)
        self.assertTrue(all(b == 0xFF for b in dxe.data[added.end:]), "the rest stays erased")


def flash(*arguments, timeout=None):
    return subprocess.run([FLASH, *arguments], capture_output=True, text=True, timeout=timeout)


def genffs_form(raw):
    """The file as GenFfs writes it on its own: State 0x07."""
    return pi.ffs_from_bytes(raw).bytes_for(0)


def aligned(raw, alignment):
    """The file with the same sections, asking for that data alignment."""
    parsed = pi.ffs_from_bytes(raw)
    return pi.ffs_file_bytes(parsed.name, parsed.kind, [raw[s.offset:s.end] for s in parsed.sections()],
                             parsed.attributes | pi.alignment_attributes(alignment))


def uefiextract(test, image, cwd):
    """UEFIExtract's report rows of image; it writes its report beside the
    image and complains on its output about anything it cannot parse (a
    checksum, a size, an alignment)."""
    parsed = subprocess.run(["UEFIExtract", image, "report"], capture_output=True, text=True, cwd=cwd)
    test.assertEqual((parsed.returncode, parsed.stdout + parsed.stderr), (0, ""))
    with open(image + ".report.txt") as report:
        return [[cell.strip() for cell in line.split("|")] for line in report]


def sha256(path):
    with open(path, "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="flash-test-")
        self.addCleanup(shutil.rmtree, self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.path(name)


class FlashImage(Work):
    def test_uefiextract_reads_both_files(self):
        for base in (BASE, SECURE_BASE):
            with self.subTest(base):
                self.check_both_files(base)

    def check_both_files(self, base):
        before = sha256(base)
        out = self.path(os.path.basename(base))
        made = flash("--base", base, "--out", out, os.path.join(BUILD, "ProcessorSmbiosDxe.ffs"),
                     os.path.join(BUILD, "TestPlatform.ffs"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout.splitlines()[-1], out, "the output's path is the last line")
        self.assertEqual(sha256(base), before, "the base is unchanged")
        self.assertEqual(os.path.getsize(out), os.path.getsize(base))
        # What grew: the DXE volume by the two files, and the section that
        # holds it compressed, before and after.
        sizes = {"driver": len(built("ProcessorSmbiosDxe.ffs")), "platform": len(built("TestPlatform.ffs"))}
        used = re.search(r"^DXE volume: ([\d,]+) -> ([\d,]+) bytes used of ([\d,]+)$", made.stdout, re.M)
        self.assertIsNotNone(used, made.stdout)
        before_used, after_used, _ = (int(n.replace(",", "")) for n in used.groups())
        self.assertEqual(after_used - before_used, pi.align(sizes["driver"], 8) + pi.align(sizes["platform"], 8))
        packed = re.search(r"^compressed volumes: ([\d,]+) bytes as shipped -> ([\d,]+) recompressed with the files, "
                           r"of ([\d,]+) in FVMAIN_COMPACT$", made.stdout, re.M)
        self.assertIsNotNone(packed, made.stdout)
        self.assertEqual(int(packed[2].replace(",", "")), ovmf_flash.flash_from_path(out).file.size)
        self.assertEqual(int(packed[1].replace(",", "")), ovmf_flash.flash_from_path(base).file.size)

        self.expect_drivers_last(uefiextract(self, out, self.work), ("ProcessorSmbiosDxe.ffs", "TestPlatform.ffs"))

    def test_uefiextract_reads_the_vm_flash(self):
        """tools/flash --vm: the driver, the table adapter and the CPUID
        service, from the build folder."""
        out = self.path("OVMF_CODE_4M.vm.fd")
        made = subprocess.run([FLASH, "--vm", "--out", out], capture_output=True, text=True,
                              env=dict(os.environ, BUILD_DIR=BUILD))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout.splitlines()[-1], out, "the output's path is the last line")
        self.assertEqual(os.path.getsize(out), os.path.getsize(BASE))
        # The L3 image, since the CPUID service fills the level-3 entry; the
        # output says so.
        l3 = os.path.relpath(os.path.join(BUILD, "l3", "ProcessorSmbiosDxe.ffs"))
        self.assertIn(f"L3 image: {l3} (ProcessorSmbiosDxe (L3)) also publishes the level-3 cache; "
                      "not the default image", made.stdout.splitlines())
        self.expect_drivers_last(uefiextract(self, out, self.work), ("l3/ProcessorSmbiosDxe.ffs",
                                                                     "SmbiosTableAdapterDxe.ffs",
                                                                     "CpuidProcessorInfoDxe.ffs"))

    def expect_drivers_last(self, rows, files):
        """UEFIExtract's rows show the build's files (names in build/), in
        order, as DXE drivers of three sections each, the last of them
        followed by the volume's free space."""
        for number, file in enumerate(files):
            name = str(uuid.UUID(bytes_le=built(file)[:16])).upper()
            ui = pi.ffs_from_bytes(built(file)).ui_name
            at = next((i for i, row in enumerate(rows) if len(row) > 6 and row[5].endswith(name)), None)
            self.assertIsNotNone(at, f"UEFIExtract finds no file {name}")
            self.assertEqual((rows[at][0], rows[at][1], rows[at][6]), ("File", "DXE driver", ui))
            self.assertEqual([row[1] for row in rows[at + 1:at + 4]], ["DXE dependency", "PE32 image", "UI"])
            self.assertEqual(rows[at + 4][0], "File" if number < len(files) - 1 else "Free space")

    def test_both_forms_and_aligned_data(self):
        """A GenFfs-form copy of the driver and a platform that asks for 4 KiB
        data alignment: both land as valid files of OVMF's volume, the
        platform's data on 4 KiB, the volume's alignment raised to match."""
        driver = self.write("genffs.ffs", genffs_form(built("ProcessorSmbiosDxe.ffs")))
        platform = self.write("aligned.ffs", aligned(built("TestPlatform.ffs"), 4096))
        out = self.path("OVMF_CODE_4M.fd")
        made = flash("--out", out, driver, platform)
        self.assertEqual(made.returncode, 0, made.stderr)
        dxe = ovmf_flash.flash_from_path(out).dxe
        self.assertEqual(dxe.alignment, 4096)
        placed = {f.name: f for f in dxe.files()}
        for name in (DRIVER_FILE, PLATFORM_FILE):
            self.assertEqual(placed[pi.guid(name)].raw[23], 0xF8, "a valid file's State in OVMF's volume")
        self.assertEqual((placed[pi.guid(PLATFORM_FILE)].offset + 24) % 4096, 0)
        rows = uefiextract(self, out, self.work)
        self.assertTrue(any(len(row) > 6 and row[5].endswith(PLATFORM_FILE) for row in rows))

    def test_decompresses_and_compresses_once(self):
        """Both are what a run costs; each happens once."""
        loader = importlib.machinery.SourceFileLoader("flash_command", FLASH)
        command = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(command)
        calls = {"lzma_decompress": 0, "lzma_compress": 0}
        for name in calls:
            def counted(data, original=getattr(ovmf_flash, name), name=name):
                calls[name] += 1
                return original(data)
            self.addCleanup(setattr, ovmf_flash, name, getattr(ovmf_flash, name))
            setattr(ovmf_flash, name, counted)
        with contextlib.redirect_stdout(io.StringIO()):
            command.build(BASE, self.path("once.fd"), [os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")])
        self.assertEqual(calls, {"lzma_decompress": 1, "lzma_compress": 1})

    def test_debug_image_is_named(self):
        """A line names each debug image placed; the release gets none."""
        debug = os.path.join(BUILD, "debug", "ProcessorSmbiosDxe.ffs")
        platform = os.path.join(BUILD, "TestPlatform.ffs")
        made = flash("--out", self.path("debug.fd"), debug, platform)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn(f"debug image: {debug} (ProcessorSmbiosDxe (debug 0x402)) logs on an I/O port; "
                      "not a release image", made.stdout.splitlines())
        made = flash("--out", self.path("release.fd"), os.path.join(BUILD, "ProcessorSmbiosDxe.ffs"), platform)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual([line for line in made.stdout.splitlines() if line.startswith("debug image:")], [])
        if main_ui_name() == "ProcessorSmbiosDxe":
            self.assertEqual([line for line in made.stdout.splitlines() if line.startswith("L3 image:")], [])

    def test_l3_image_is_named(self):
        """A line names each L3 image placed, so it cannot pass for the default."""
        l3 = os.path.join(BUILD, "l3", "ProcessorSmbiosDxe.ffs")
        made = flash("--out", self.path("l3.fd"), l3, os.path.join(BUILD, "TestPlatform.ffs"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn(f"L3 image: {l3} (ProcessorSmbiosDxe (L3)) also publishes the level-3 cache; "
                      "not the default image", made.stdout.splitlines())

    def test_default_files_and_output(self):
        """No files named: the two the build writes, to build/flash/."""
        build = self.path("build")
        os.makedirs(build)
        for name in ("ProcessorSmbiosDxe.ffs", "TestPlatform.ffs"):
            shutil.copy(os.path.join(BUILD, name), build)
        made = subprocess.run([FLASH], capture_output=True, text=True, cwd=self.work, env=dict(os.environ,
                                                                                                  BUILD_DIR=build))
        self.assertEqual(made.returncode, 0, made.stderr)
        out = os.path.join(build, "flash", "OVMF_CODE_4M.fd")
        self.assertEqual(os.path.realpath(os.path.join(self.work, made.stdout.splitlines()[-1])), os.path.realpath(out))
        dxe = ovmf_flash.flash_from_path(out).dxe
        self.assertEqual([f.ui_name for f in dxe.files()[-2:]], [main_ui_name(), "TestPlatform"])


class Refusals(Work):
    """Each bad input: exit 1, a message that names the fault, no output."""

    def driver(self, **changes):
        raw = bytearray(built("ProcessorSmbiosDxe.ffs"))
        for offset, value in changes.get("bytes", {}).items():
            raw[offset] ^= value
        return bytes(raw[:changes.get("cut", len(raw))])

    def renamed(self, name):
        parsed = pi.ffs_from_bytes(built("ProcessorSmbiosDxe.ffs"))
        return pi.ffs_file_bytes(pi.guid(name), parsed.kind, [parsed.raw[s.offset:s.end] for s in parsed.sections()])

    def raw_file(self, size, seed):
        data = random.Random(seed).randbytes(size)
        return pi.ffs_file_bytes(pi.Guid(int=seed), pi.FV_FILETYPE_FREEFORM, [pi.section(pi.SECTION_RAW, data)])

    def base(self, name, **fields):
        """OVMF's code image with fields of its first volume's header
        (FVMAIN_COMPACT's) changed, the header checksum made right again
        unless checksum is given."""
        with open(BASE, "rb") as source:
            image = bytearray(source.read())
        header_length, = struct.unpack_from("<H", image, 0x30)
        offsets = {"length": (0x20, "<Q"), "header_length": (0x30, "<H"), "blocks": (0x38, "<I")}
        for key, value in fields.items():
            if key != "checksum":
                struct.pack_into(offsets[key][1], image, offsets[key][0], value)
        if "checksum" in fields:
            image[0x32] ^= fields["checksum"]
        else:
            image[0x32:0x34] = b"\0\0"
            image[0x32:0x34] = struct.pack("<H", pi.checksum16(bytes(image[:header_length])))
        return ["--base", self.write(name, image)]

    def test_refusals(self):
        plain = os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")
        size = len(built("ProcessorSmbiosDxe.ffs"))
        deleted = bytearray(built("ProcessorSmbiosDxe.ffs"))
        deleted[23] = 0xE8
        blocks = os.path.getsize(BASE) // 0x1000
        cases = [
            ("a base that is no firmware image", ["--base", self.write("text.fd", b"not firmware\n" * 4096)],
             "not an OVMF flash image"),
            ("a base without a compressed DXE volume", ["--base", "/usr/share/OVMF/OVMF_VARS_4M.fd"],
             "not an OVMF flash image"),
            ("a volume of length 0 and header length 0", self.base("zero.fd", length=0, header_length=0),
             "header length 0x0, not an even length of at least 0x48"),
            ("a header length below 0x48", self.base("short.fd", header_length=0x40), "header length 0x40"),
            ("an odd header length", self.base("odd.fd", header_length=0x49), "header length 0x49"),
            ("a volume of length 0", self.base("empty.fd", length=0), "length 0x0, less than its header's"),
            ("a volume past the image", self.base("past.fd", length=os.path.getsize(BASE) * 2, blocks=blocks * 2),
             "beyond the"),
            ("a bad volume header checksum", self.base("sum.fd", checksum=1), "bad header checksum"),
            ("a block map short of the length", self.base("blocks.fd", blocks=1), "block map covers 0x1000 bytes"),
            ("a bad header checksum", [self.write("header.ffs", self.driver(bytes={16: 1}))], "bad header checksum"),
            ("a bad file checksum", [self.write("data.ffs", self.driver(bytes={300: 0x40}))], "bad file checksum"),
            ("a file shorter than its size", [self.write("short.ffs", self.driver(cut=2000))], f"size of {size}"),
            ("a file longer than its size", [self.write("long.ffs", self.driver() + bytes(8))], f"says {size} bytes"),
            ("no file at all", [self.write("empty.ffs", b"")], "less than a file header"),
            ("a deleted file", [self.write("deleted.ffs", bytes(deleted))], "state 0xe8, not a valid file's"),
            ("a GUID already in the volume", [self.write("taken.ffs", self.renamed(OVMF_SMBIOS_PLATFORM))],
             f"GUID {OVMF_SMBIOS_PLATFORM} is already in the volume"),
            ("the same file twice", [plain, plain], f"GUID {DRIVER_FILE} is already in the volume"),
            ("more than the DXE volume's free space", [self.write("huge.ffs", self.raw_file(8 << 20, 1))],
             "does not fit"),
            ("more than FVMAIN_COMPACT holds once compressed", [self.write("dense.ffs", self.raw_file(3 << 20, 2))],
             "FVMAIN_COMPACT has room"),
        ]
        for what, arguments, message in cases:
            with self.subTest(what):
                out = self.write("out.fd", b"an older image")
                made = self.refused("--out", out, *arguments, *([] if arguments[0] != "--base" else [plain]))
                self.assertIn(message, made.stderr)
                self.assertFalse(os.path.exists(out), "an output file is left behind")

    def test_out_in_a_missing_folder(self):
        made = self.refused("--out", self.path("missing/OVMF_CODE_4M.fd"),
                            os.path.join(BUILD, "ProcessorSmbiosDxe.ffs"))
        self.assertIn(f"no folder {self.path('missing')}", made.stderr)
        self.assertFalse(os.path.exists(self.path("missing")), "the folder was made")

    def refused(self, *arguments):
        """tools/flash's run, which must end at once in exit 1 with its
        message; a hang fails the case rather than the whole test."""
        try:
            made = flash(*arguments, timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("tools/flash did not finish within 60 s")
        self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
        self.assertTrue(made.stderr.startswith("tools/flash: "), made.stderr)
        return made


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--build":
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
