#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EDK II package and the C platform drivers against the build: the
.dec's GUIDs are the headers', its version the project's; each driver's INF
names what the build made of it (its file GUID, name, version and dependency
expression) and every protocol and GUID its sources use; the sources include
nothing beyond the MdePkg headers that the gnu-efi build stands in for
(platform/GnuEfi), the package's headers and their own.

  kit_test.py BUILD_DIR
"""

import os
import re
import sys
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tools", "lib"))
import pi_firmware as fv  # noqa: E402

PACKAGE = os.path.join(SOURCE, "ProcessorSmbiosPkg")
HEADERS = {"gProcessorInfoProtocolGuid": ("Protocol/ProcessorInfo.h", "PROCESSOR_INFO_PROTOCOL_GUID"),
           "gPlatformSmbiosTableProtocolGuid": ("Protocol/PlatformSmbiosTable.h",
                                                "PLATFORM_SMBIOS_TABLE_PROTOCOL_GUID"),
           "gPlatformSmbiosProcessorRecordAddedGuid": ("Protocol/PlatformSmbiosTable.h",
                                                       "PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID")}
STAND_INS = os.path.join(SOURCE, "platform", "GnuEfi")
# EDK II's names of the UEFI specification's GUIDs and of the package's
# event group that the sources use; a protocol's is its macro's (g_name).
GUID_NAMES = {"SMBIOS_TABLE_GUID": "gEfiSmbiosTableGuid", "SMBIOS3_TABLE_GUID": "gEfiSmbios3TableGuid",
              "EFI_EVENT_GROUP_READY_TO_BOOT": "gEfiEventReadyToBootGuid",
              "PLATFORM_SMBIOS_PROCESSOR_RECORD_ADDED_GUID": "gPlatformSmbiosProcessorRecordAddedGuid"}
DRIVERS = ("SmbiosTableAdapterDxe", "StaticProcessorInfoDxe", "CpuidProcessorInfoDxe")
BUILD = None


def read_sections(path):
    """[Section] -> list of its lines, comments and blanks dropped."""
    sections, current = {}, None
    with open(path) as text:
        for line in text:
            line = line.split("#", 1)[0].strip()
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), [])
            elif line:
                current.append(line)
    return sections


def defines(sections):
    return dict(re.split(r"\s*=\s*", line, maxsplit=1) for line in sections["Defines"])


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(ProcessorSmbiosDxe VERSION ([0-9.]+)", cmake.read())[1]


def dec_guids():
    """The .dec's [Protocols] and [Guids] as name -> Guid."""
    guids = {}
    sections = read_sections(os.path.join(PACKAGE, "ProcessorSmbiosPkg.dec"))
    for line in sections["Protocols"] + sections.get("Guids", []):
        name, value = re.split(r"\s*=\s*", line, maxsplit=1)
        guids[name] = fv.guid_from_header_text(f"{name} = {value}", name)
    return guids


def known_guid(name):
    """A protocol GUID by its EDK II name: this package's from the .dec, the
    PI specification's SMBIOS protocol from the gnu-efi build's declaration."""
    if name == "gEfiSmbiosProtocolGuid":
        return fv.guid_from_header_path(os.path.join(STAND_INS, "Protocol", "Smbios.h"), "EFI_SMBIOS_PROTOCOL_GUID")
    return dec_guids()[name]


# MdePkg.dec's names that do not follow their macro's.
G_NAMES = {"EFI_MP_SERVICES_PROTOCOL_GUID": "gEfiMpServiceProtocolGuid"}


def g_name(macro):
    """EDK II's variable name for a GUID macro: PROCESSOR_INFO_PROTOCOL_GUID
    is gProcessorInfoProtocolGuid."""
    if macro in G_NAMES:
        return G_NAMES[macro]
    return "g" + "".join(word.capitalize() for word in macro.split("_")[:-1]) + "Guid"


def headers_below(top):
    """The headers below top, as <...> names them."""
    return {os.path.relpath(os.path.join(folder, file), top).replace(os.sep, "/")
            for folder, _, files in os.walk(top) for file in files if file.endswith(".h")}


class Package(unittest.TestCase):
    def test_defines(self):
        dec = defines(read_sections(os.path.join(PACKAGE, "ProcessorSmbiosPkg.dec")))
        self.assertEqual(dec["PACKAGE_NAME"], "ProcessorSmbiosPkg")
        self.assertEqual(dec["DEC_SPECIFICATION"], "0x00010005")
        fv.guid(dec["PACKAGE_GUID"])
        major, minor, _ = project_version().split(".")
        self.assertEqual(dec["PACKAGE_VERSION"], f"{major}.{minor}", "the project's major.minor version")
        self.assertEqual(read_sections(os.path.join(PACKAGE, "ProcessorSmbiosPkg.dec"))["Includes"], ["Include"])

    def test_protocol_guids_are_the_headers(self):
        self.assertEqual(set(dec_guids()), set(HEADERS))
        for name, (header, macro) in HEADERS.items():
            self.assertEqual(dec_guids()[name], fv.guid_from_header_path(os.path.join(PACKAGE, "Include", header), macro),
                             name)

    def test_one_definition_of_each_guid(self):
        # Each value is written in its header and in the .dec (which EDK II
        # needs as text, checked above), and nowhere else in the sources.
        for name, (header, macro) in HEADERS.items():
            value = str(dec_guids()[name])
            spellings = (f"0x{value[:8]}", f"0x{value[:8].lower()}")
            holders = set()
            for top in ("driver", "records", "include", "ProcessorSmbiosPkg", "platform", "test", "apps", "tools"):
                for folder, _, files in os.walk(os.path.join(SOURCE, top)):
                    for file in files:
                        if file.endswith((".h", ".c", ".cpp", ".dec", ".inf", ".in")):
                            path = os.path.join(folder, file)
                            with open(path, encoding="utf-8", errors="replace") as text:
                                code = text.read()
                            if any(spelling in code for spelling in spellings):
                                holders.add(os.path.relpath(path, SOURCE))
            self.assertEqual(holders, {f"ProcessorSmbiosPkg/Include/{header}", "ProcessorSmbiosPkg/ProcessorSmbiosPkg.dec"}, name)


class Drivers(unittest.TestCase):
    def check_driver(self, name):
        folder = os.path.join(SOURCE, "ProcessorSmbiosPkg", name)
        inf = read_sections(os.path.join(folder, f"{name}.inf"))
        given = defines(inf)
        self.assertEqual(given["BASE_NAME"], name)
        self.assertEqual(given["MODULE_TYPE"], "DXE_DRIVER")
        self.assertEqual(given["VERSION_STRING"], project_version())
        self.assertEqual(inf["Packages"], ["MdePkg/MdePkg.dec", "ProcessorSmbiosPkg/ProcessorSmbiosPkg.dec"])
        # The entry point's glue, and library classes the gnu-efi shim gives
        # too, so the one source builds in both.
        self.assertEqual(inf["LibraryClasses"][0], "UefiDriverEntryPoint")
        for library in inf["LibraryClasses"][1:]:
            self.assertTrue(os.path.exists(os.path.join(STAND_INS, "Library", f"{library}.h")),
                            f"{library}: the shim has no <Library/{library}.h>")

        # Every source is listed, includes only what a platform's tree has,
        # and names the protocols and GUIDs the INF lists.
        sources = sorted(f for f in os.listdir(folder) if f.endswith((".c", ".h")))
        self.assertEqual(sorted(inf["Sources"]), sources)
        tree = {f"<{header}>" for header in headers_below(STAND_INS) | headers_below(os.path.join(PACKAGE, "Include"))}
        protocols = {line.split()[0] for line in inf["Protocols"]}
        guids = {line.split()[0] for line in inf.get("Guids", [])}
        used_protocols, used_guids = set(), set()
        for source in sources:
            with open(os.path.join(folder, source)) as text:
                code = text.read()
            for included in re.findall(r'^#include\s+(\S+)', code, re.M):
                self.assertTrue(included in tree or included.strip('"') in sources, f"{source} includes {included}")
            for macro in re.findall(r"\b([A-Z0-9]+(?:_[A-Z0-9]+)+_GUID|EFI_EVENT_GROUP_[A-Z_]+)\b", code):
                if macro.endswith("_PROTOCOL_GUID"):
                    used_protocols.add(g_name(macro))
                else:
                    used_guids.add(GUID_NAMES[macro])
            # The .dec's names, as EDK II's AutoGen defines them.
            for guid in re.findall(r"\b(g[A-Z][A-Za-z0-9]*Guid)\b", code):
                (used_protocols if guid.endswith("ProtocolGuid") else used_guids).add(guid)
        # A header's own macro definition counts as a use by whoever includes it.
        self.assertEqual(protocols, used_protocols, "the INF's [Protocols] against the sources'")
        self.assertEqual(guids, used_guids, "the INF's [Guids] against the sources'")

        # The build's firmware file is what the INF describes.
        parsed = fv.ffs_from_path(os.path.join(BUILD, f"{name}.ffs"))
        self.assertEqual(str(parsed.name), given["FILE_GUID"].upper())
        self.assertEqual(parsed.ui_name, name)
        depex = " ".join(inf["Depex"])
        expression = fv.depex() if depex == "TRUE" else fv.depex(*(known_guid(g) for g in depex.split(" AND ")))
        self.assertEqual(parsed.section(fv.SECTION_DXE_DEPEX).data, expression, "the DEPEX the INF states")

    def test_smbios_table_adapter(self):
        self.check_driver("SmbiosTableAdapterDxe")

    def test_static_processor_info(self):
        self.check_driver("StaticProcessorInfoDxe")

    def test_cpuid_processor_info(self):
        self.check_driver("CpuidProcessorInfoDxe")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
