# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The mirror tools/test --debian makes its root from: the system's Debian
list's archive for a release's own suite, in either list format, never the
security archive or a disabled entry."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lib"))
import debian_root  # noqa: E402


class Mirror(unittest.TestCase):
    def mirror(self, name, text):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, name)
            with open(path, "w") as out:
                out.write(text)
            return debian_root.mirror([path])

    def test_lists(self):
        cases = (
            ("deb822, the security archive first", "debian.sources",
             "Types: deb\nURIs: http://mirror.invalid/debian-security\nSuites: bookworm-security\nComponents: main\n\n"
             "Types: deb\nEnabled: no\nURIs: http://disabled.invalid/debian\nSuites: bookworm\nComponents: main\n\n"
             "Types: deb\n# a comment\nURIs: http://mirror.invalid/debian\nSuites: bookworm bookworm-updates\n"
             "Components: main\n", "http://mirror.invalid/debian"),
            ("one-line, with options", "sources.list",
             "# deb http://commented.invalid/debian bookworm main\n"
             "deb http://mirror.invalid/debian-security bookworm-security main\n"
             "deb [arch=amd64 signed-by=/k.gpg] http://mirror.invalid/debian bookworm main\n",
             "http://mirror.invalid/debian"),
        )
        for what, name, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.mirror(name, text), expected)

    def test_no_mirror(self):
        with self.assertRaisesRegex(RuntimeError, "no Debian mirror"):
            self.mirror("sources.list", "deb http://mirror.invalid/debian-security bookworm-security main\n")


if __name__ == "__main__":
    unittest.main()
