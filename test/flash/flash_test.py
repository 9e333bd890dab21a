# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware files the build writes, the EDK II INF that describes them, and
tools/flash: its output as UEFIExtract (an independent parser) reads it, and
its refusals.

    flash_test.py --build DIR [unittest arguments, e.g. FirmwareFiles]
"""

import contextlib
import glob
import hashlib
import importlib.machinery
import importlib.util
import io
import lzma
import os
import random
import re
import resource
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
import ovmf  # noqa: E402
import ovmf_flash  # noqa: E402
import pi_firmware as pi  # noqa: E402

# uefitool-cli's command: UEFIExtract up to Debian 12, uefiextract from 13 on.
UEFIEXTRACT = shutil.which("UEFIExtract") or shutil.which("uefiextract") or "UEFIExtract"

BUILD = None
FLASH = os.path.join(SOURCE, "tools", "flash")
BASE = ovmf.PLAIN.code
# The Secure Boot build, the other base the firmware tests flash.
SECURE_BASE = ovmf.SECURE.code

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
        self.assertEqual(header[23], 0x07, "state of a stand-alone file, as GenFfs writes it")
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
        for header, symbol, text in (("ProcessorSmbiosPkg/Include/Protocol/PlatformSmbiosTable.h",
                                      "PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID", TABLE_SERVICE),
                                     ("ProcessorSmbiosPkg/Include/Protocol/ProcessorInfo.h", "PROCESSOR_INFO_PROTOCOL_GUID",
                                      PROCESSOR_INFO)):
            self.assertEqual(str(pi.guid_from_header_path(os.path.join(SOURCE, header), symbol)), text)

    def test_inf_describes_the_build(self):
        inf = read_inf(os.path.join(SOURCE, "ProcessorSmbiosPkg", "ProcessorSmbiosDxe", "ProcessorSmbiosDxe.inf"))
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


    def test_l3_inf_is_the_same_driver(self):
        """The L3 image's binary INF: the driver's file GUID, type, version
        and binaries' names, with a name of its own."""
        folder = os.path.join(SOURCE, "ProcessorSmbiosPkg")
        default = read_inf(os.path.join(folder, "ProcessorSmbiosDxe", "ProcessorSmbiosDxe.inf"))
        l3 = read_inf(os.path.join(folder, "ProcessorSmbiosDxeL3", "ProcessorSmbiosDxeL3.inf"))
        defines = [dict(re.split(r"\s*=\s*", line, maxsplit=1) for line in inf["Defines"]) for inf in (default, l3)]
        self.assertEqual(defines[1].pop("BASE_NAME"), "ProcessorSmbiosDxeL3")
        defines[0].pop("BASE_NAME")
        self.assertEqual(defines[1], defines[0])
        self.assertEqual(l3["Binaries.X64"], default["Binaries.X64"])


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


def volume_form(raw):
    """The file as taken out of a volume of erase polarity 1, OVMF's: State
    0xF8 (the build writes GenFfs's 0x07)."""
    return pi.ffs_from_bytes(raw).bytes_for(1)


def aligned(raw, alignment):
    """The file with the same sections, asking for that data alignment, in
    GenFfs's stand-alone form (State 0x07)."""
    parsed = pi.ffs_from_bytes(raw)
    return pi.ffs_file_bytes(parsed.name, parsed.kind, [raw[s.offset:s.end] for s in parsed.sections()],
                             parsed.attributes | pi.alignment_attributes(alignment), erase_polarity=0)


def uefiextract(test, image, cwd):
    """UEFIExtract's report rows of image; it writes its report beside the
    image and complains on its output about anything it cannot parse (a
    checksum, a size, an alignment)."""
    parsed = subprocess.run([UEFIEXTRACT, image, "report"], capture_output=True, text=True, cwd=cwd)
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

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()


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
        """The driver as taken out of a volume (State 0xF8) and a platform in
        GenFfs's form (0x07) that asks for 4 KiB data alignment: both land as
        valid files of OVMF's volume, the platform's data on 4 KiB, the
        volume's alignment raised to match."""
        driver = self.write("volume-form.ffs", volume_form(built("ProcessorSmbiosDxe.ffs")))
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

    def test_kept_stream_is_checked(self):
        """A flash of the same files again takes the kept compressed stream,
        but only one that decompresses to the stream it stands for: a
        damaged copy is compressed anew and replaced."""
        build_dir = self.path("build")
        os.makedirs(build_dir)
        driver = os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")

        def run(name):
            made = subprocess.run([FLASH, "--out", self.path(name), driver], capture_output=True, text=True,
                                  env=dict(os.environ, BUILD_DIR=build_dir))
            self.assertEqual((made.returncode, made.stderr), (0, ""))
            return self.read(name)

        first = run("first.fd")
        kept = glob.glob(os.path.join(build_dir, "lzma-cache", "*.lzma"))
        self.assertEqual(len(kept), 1)
        self.assertEqual(run("again.fd"), first)
        with open(kept[0], "r+b") as copy:
            copy.seek(100)
            copy.write(b"\0" * 64)
        self.assertEqual(run("damaged.fd"), first)
        with open(kept[0], "rb") as copy:
            self.assertEqual(ovmf_flash.lzma_decompress(copy.read()),
                             ovmf_flash.flash_from_bytes(first).stream)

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


def renamed(name):
    """The driver's file under another GUID."""
    parsed = pi.ffs_from_bytes(built("ProcessorSmbiosDxe.ffs"))
    return pi.ffs_file_bytes(pi.guid(name), parsed.kind, [parsed.raw[s.offset:s.end] for s in parsed.sections()])


def raw_file(size, seed):
    """A FREEFORM file of size random bytes, which no compressor shrinks."""
    data = random.Random(seed).randbytes(size)
    return pi.ffs_file_bytes(pi.Guid(int=seed), pi.FV_FILETYPE_FREEFORM, [pi.section(pi.SECTION_RAW, data)])


class Refusals(Work):
    """Each bad input: exit 1, a message that names the fault, an older
    output as it was."""

    def driver(self, **changes):
        raw = bytearray(built("ProcessorSmbiosDxe.ffs"))
        for offset, value in changes.get("bytes", {}).items():
            raw[offset] ^= value
        return bytes(raw[:changes.get("cut", len(raw))])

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
            ("a base without a compressed DXE volume", ["--base", ovmf.PLAIN.vars],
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
            ("a GUID already in the volume", [self.write("taken.ffs", renamed(OVMF_SMBIOS_PLATFORM))],
             f"GUID {OVMF_SMBIOS_PLATFORM} is already in the volume"),
            ("the same file twice", [plain, plain], f"{plain} and {plain} both name the file GUID {DRIVER_FILE}"),
            ("the default and the L3 image", [plain, os.path.join(BUILD, "l3", "ProcessorSmbiosDxe.ffs")],
             f"{os.path.join(BUILD, 'l3', 'ProcessorSmbiosDxe.ffs')} and {plain} both name the file GUID "
             f"{DRIVER_FILE}: a volume holds one file of a name; give one of them"),
            ("a PE image", [os.path.join(BUILD, "ProcessorSmbiosDxe.efi")],
             f"{os.path.join(BUILD, 'ProcessorSmbiosDxe.efi')}: a PE image, not a firmware file: give the .ffs"),
            # 15 MiB: more than all of the DXE volume of 2022.11 and 2025.02,
            # within an FFS2 file's 16 MiB.
            ("more than the DXE volume's free space", [self.write("huge.ffs", raw_file(15 << 20, 1))],
             "does not fit"),
            ("more than FVMAIN_COMPACT holds once compressed", [self.write("dense.ffs", raw_file(3 << 20, 2))],
             "FVMAIN_COMPACT has room"),
        ]
        for what, arguments, message in cases:
            with self.subTest(what):
                out = self.write("out.fd", b"an older image")
                made = self.refused("--out", out, *arguments, *([] if arguments[0] != "--base" else [plain]))
                self.assertIn(message, made.stderr)
                self.assertEqual(self.read("out.fd"), b"an older image", "the older output was changed")
        self.assertEqual([name for name in os.listdir(self.work) if ".tmp" in name], [], "temporary files left")

    def test_out_that_is_an_input(self):
        """An --out that is the base or an input, under its own name or another
        (a hard link, a symbolic link), is refused with exit 2 before anything
        is read; every file stays as it was."""
        driver = self.write("driver.ffs", built("ProcessorSmbiosDxe.ffs"))
        base = self.write("base.fd", open(BASE, "rb").read())
        os.link(driver, self.path("hard.ffs"))
        os.symlink(base, self.path("soft.fd"))
        cases = [
            ("an input named twice", ["--out", driver, driver, driver], driver),
            ("a hard link to an input", ["--out", self.path("hard.ffs"), driver], driver),
            ("the base", ["--base", base, "--out", base, driver], base),
            ("a symbolic link to the base", ["--base", base, "--out", self.path("soft.fd"), driver], base),
        ]
        before = {name: self.read(name) for name in ("driver.ffs", "base.fd")}
        for what, arguments, named in cases:
            with self.subTest(what):
                made = flash(*arguments, timeout=60)
                self.assertEqual((made.returncode, made.stderr.splitlines()[:1]),
                                 (2, [f"tools/flash: --out {arguments[arguments.index('--out') + 1]} is {named}, "
                                      "an input: name another file"]))
                self.assertEqual({name: self.read(name) for name in before}, before)

    def test_failing_run_keeps_a_file_it_did_not_write(self):
        """A file --out names stays as it was when the run fails, whatever
        fails."""
        precious = self.write("important.fd", b"precious\n")
        for what, arguments in (("a missing base", ["--base", self.path("none.fd")]),
                                ("a bad input", [self.write("empty.ffs", b"")])):
            with self.subTest(what):
                self.refused("--out", precious, *arguments)
                self.assertEqual(self.read("important.fd"), b"precious\n")

    def test_hint_before_a_build(self):
        """With no files named and none built, the hint builds the build
        folder that BUILD_DIR names."""
        build = self.path("elsewhere")
        os.makedirs(build)
        made = subprocess.run([FLASH], capture_output=True, text=True, cwd=self.work,
                              env=dict(os.environ, BUILD_DIR=build), timeout=60)
        self.assertEqual((made.returncode, made.stderr.splitlines()),
                         (1, [f"tools/flash: {os.path.relpath(build, self.work)}/ProcessorSmbiosDxe.ffs: no such file; "
                              f"build it first: cmake -S {SOURCE} -B elsewhere && cmake --build elsewhere"]))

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


# The limit the hostile-input runs live under: a decompression that is not
# bounded runs into it, as it would on a small build machine.
MEMORY_LIMIT = 512 << 20


def lzma_alone(chunks, declared):
    """An LZMA stream in the 13-byte-header form, of the chunks fed in turn,
    its header giving declared as the uncompressed size; fast settings, so
    that a gigabyte of zeros packs in a few seconds."""
    packer = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, filters=[{
        "id": lzma.FILTER_LZMA1, "dict_size": 1 << 20, "mode": lzma.MODE_FAST, "nice_len": 273,
        "mf": lzma.MF_HC3, "depth": 1}])
    packed = bytearray()
    for chunk in chunks:
        packed += packer.compress(chunk)
    packed += packer.flush()
    packed[5:13] = struct.pack("<Q", declared)
    return bytes(packed)


def synthetic_flash(stream=None, packed=None, size=1 << 20):
    """A flash of OVMF's shape in size bytes: one volume, FVMAIN_COMPACT's
    stand-in, holding a FIRMWARE_VOLUME_IMAGE file whose LZMA section holds
    stream (or the packed bytes as they are)."""
    packed = ovmf_flash.lzma_compress(stream) if packed is None else packed
    image = bytearray(pi.volume_bytes(size))
    file = pi.ffs_file_bytes(pi.Guid(int=0xC0), pi.FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                             [pi.guid_defined_section(ovmf_flash.LZMA_SECTION_GUID, packed)])
    image[pi.MIN_VOLUME_HEADER:pi.MIN_VOLUME_HEADER + len(file)] = file
    return bytes(image)


def inner_volume(size=0x10000):
    return pi.volume_bytes(size)


class HostileInput(Work):
    """Input made to hurt: a volume that runs past its section, an LZMA
    section that expands without end, a UI section that is no UCS-2 string.
    For each, as for every failure: exit status 1, one line on stderr that
    names the input and the fault, no traceback, an older output as it was,
    and memory within MEMORY_LIMIT."""

    def hostile(self, arguments, input_path, fault):
        out = self.write("out.fd", b"an older image")
        try:
            made = subprocess.run([FLASH, "--out", out, *arguments], capture_output=True, text=True, timeout=120,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                        (MEMORY_LIMIT, MEMORY_LIMIT)))
        except subprocess.TimeoutExpired:
            self.fail("tools/flash did not finish within 120 s")
        self.assertEqual(made.returncode, 1, made.stdout + made.stderr)
        self.assertNotIn("Traceback", made.stderr)
        lines = made.stderr.splitlines()
        self.assertEqual(len(lines), 1, made.stderr)
        self.assertTrue(lines[0].startswith(f"tools/flash: {input_path}"), lines[0])
        self.assertIn(fault, lines[0])
        self.assertEqual(self.read("out.fd"), b"an older image", "the older output was changed")
        print(f"  {lines[0]}", file=sys.stderr)
        return lines[0]

    def test_inner_volume_past_its_section(self):
        """The volume's header claims 64 KiB; its section holds 256 bytes of
        it, then a RAW section follows, which an added file would overwrite."""
        volume = inner_volume()
        held = pi.section(pi.SECTION_FIRMWARE_VOLUME_IMAGE, volume[:0x100])
        following = pi.section(pi.SECTION_RAW, b"\x5a" * 0x10000)
        base = self.write("past.fd", synthetic_flash(pi.sections_stream([held, following])))
        self.hostile(["--base", base, os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")], base,
                     "runs past the end of its section")

    def test_inner_volume_within_its_section(self):
        """The well-formed synthetic flash is taken, so the refusal above is
        the bound and not the synthetic layout."""
        volume = inner_volume()
        stream = pi.sections_stream([pi.section(pi.SECTION_FIRMWARE_VOLUME_IMAGE, volume),
                                     pi.section(pi.SECTION_RAW, b"\x5a" * 0x100)])
        base = self.write("good.fd", synthetic_flash(stream))
        out = self.path("good.out.fd")
        made = flash("--base", base, "--out", out, os.path.join(BUILD, "ProcessorSmbiosDxe.ffs"))
        self.assertEqual(made.returncode, 0, made.stderr)
        rebuilt = ovmf_flash.flash_from_path(out)
        self.assertEqual([f.ui_name for f in rebuilt.dxe.files()], [main_ui_name()])
        self.assertEqual(pi.parse_sections(rebuilt.stream)[-1].data, b"\x5a" * 0x100, "the section that follows")

    def test_lzma_bombs(self):
        """A 1 MiB base whose LZMA section expands to 1 GiB of zeros, its
        header giving that size or a small one; and one that gives more than
        the cap, whatever it holds."""
        gigabyte = lzma_alone((bytes(1 << 20) for _ in range(1024)), 1 << 30)
        cases = [
            ("its header gives 1 GiB", synthetic_flash(packed=gigabyte), "more than the limit of 67,108,864"),
            ("its header gives 64 KiB", synthetic_flash(packed=gigabyte[:5] + struct.pack("<Q", 0x10000)
                                                         + gigabyte[13:]),
             "expands past the 65,536 bytes its LZMA header gives"),
            ("its header gives no size", synthetic_flash(packed=gigabyte[:5] + b"\xff" * 8 + gigabyte[13:]),
             "gives no uncompressed size"),
        ]
        for what, image, fault in cases:
            with self.subTest(what):
                base = self.write("bomb.fd", image)
                self.hostile(["--base", base, os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")], base, fault)

    def test_lzma_short_of_its_header(self):
        stream = pi.section(pi.SECTION_FIRMWARE_VOLUME_IMAGE, inner_volume())
        packed = bytearray(ovmf_flash.lzma_compress(stream))
        packed[5:13] = struct.pack("<Q", len(stream) + 16)
        base = self.write("short.fd", synthetic_flash(packed=bytes(packed)))
        self.hostile(["--base", base, os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")], base,
                     f"expands to {len(stream):,} bytes, not the {len(stream) + 16:,} its LZMA header gives")

    def test_user_interface_sections(self):
        """A UI section whose data is no string of whole UCS-2 characters
        ending in a NUL."""
        parsed = pi.ffs_from_bytes(built("ProcessorSmbiosDxe.ffs"))
        kept = [parsed.raw[s.offset:s.end] for s in parsed.sections() if s.kind != pi.SECTION_USER_INTERFACE]
        cases = [
            ("an odd length", "Odd\0".encode("utf-16-le")[:-1], "7 bytes, an odd length"),
            ("a lone surrogate", b"\x00\xd8\x00\x00", "not a UCS-2 string"),
        ]
        for what, data, fault in cases:
            with self.subTest(what):
                path = self.write("ui.ffs", pi.ffs_file_bytes(parsed.name, parsed.kind,
                                                              kept + [pi.section(pi.SECTION_USER_INTERFACE, data)]))
                self.hostile([path], path, fault)

    def test_every_refusal_is_one_line(self):
        """The refusals of Refusals too: one line that starts with the input."""
        plain = os.path.join(BUILD, "ProcessorSmbiosDxe.ffs")
        taken = self.write("taken.ffs", renamed(OVMF_SMBIOS_PLATFORM))
        dense = self.write("dense.ffs", raw_file(3 << 20, 2))
        cases = [
            ("a missing base", ["--base", self.path("none.fd"), plain], self.path("none.fd"),
             "no such file (give an OVMF code image with --base)"),
            ("a missing file", [self.path("none.ffs")], self.path("none.ffs"), "No such file"),
            ("a GUID already in the volume", [taken], taken, "is already in the volume"),
            ("more than FVMAIN_COMPACT holds", [dense], BASE, "FVMAIN_COMPACT has room"),
        ]
        for what, arguments, input_path, fault in cases:
            with self.subTest(what):
                self.hostile(arguments, input_path, fault)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--build":
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
