# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The private apt state's source list, derived from the system's Debian
lists (tools/lib/edk2.py): each enabled deb entry becomes a deb-src one,
in either list format; nothing else is taken."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
import edk2  # noqa: E402

DEB822 = """Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb
Enabled: no
URIs: http://disabled.invalid/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://already-source.invalid/debian
Suites: bookworm
Components: main
"""

ONE_LINE = """# deb http://commented.invalid/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://deb.debian.org/debian bookworm main contrib
deb-src http://already-source.invalid/debian bookworm main
"""


class SourceLists(unittest.TestCase):
    def derive(self, **files):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, text in files.items():
                path = os.path.join(folder, name.replace("_", "."))
                with open(path, "w") as out:
                    out.write(text)
                paths.append(path)
            return edk2.source_lists(paths)

    def test_deb822(self):
        sources, one_line = self.derive(debian_sources=DEB822)
        self.assertEqual(one_line, "")
        self.assertEqual(sources, "Types: deb-src\nURIs: http://deb.debian.org/debian\n"
                         "Suites: bookworm bookworm-updates\nComponents: main\n"
                         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
                         "Types: deb-src\nURIs: http://deb.debian.org/debian-security\n"
                         "Suites: bookworm-security\nComponents: main\n")

    def test_one_line(self):
        sources, one_line = self.derive(sources_list=ONE_LINE)
        self.assertEqual(sources, "")
        self.assertEqual(one_line, "deb-src [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] "
                                   "http://deb.debian.org/debian bookworm main contrib\n")

    def test_another_release(self):
        # Debian 13's list: the suites renamed, the URIs and the rest kept.
        sources, one_line = self.derive(debian_sources=DEB822, sources_list=ONE_LINE)
        self.assertEqual(edk2.with_suite(sources, "bookworm", "trixie").replace("trixie", "?"),
                         sources.replace("bookworm", "?"))
        self.assertIn("Suites: trixie trixie-updates\n", edk2.with_suite(sources, "bookworm", "trixie"))
        self.assertIn("Suites: trixie-security\n", edk2.with_suite(sources, "bookworm", "trixie"))
        self.assertEqual(edk2.with_suite(one_line, "bookworm", "trixie"),
                         "deb-src [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] "
                         "http://deb.debian.org/debian trixie main contrib\n")
        self.assertEqual(edk2.with_suite(sources, "bookworm", "bookworm"), sources)

    def test_nothing_to_derive(self):
        self.assertEqual(self.derive(empty_sources="", empty_list="# nothing\n"), ("", ""))


if __name__ == "__main__":
    unittest.main()
