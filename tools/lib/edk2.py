# SPDX-License-Identifier: BSD-2-Clause-Patent
"""An EDK II tree to build with: Debian's edk2 source package (the source of
the OVMF the tests boot), fetched with apt-get source through a private apt
state and unpacked with dpkg-source, its BaseTools' C tools built, cached
outside any build folder and keyed by the package's version, so that a second
run fetches and builds nothing; and builds in it (build.py with a workspace of
the caller's), whose failures say their first errors. Python 3 standard
library only.

The tree is used as a toolchain and a header library: MdePkg's and
MdeModulePkg's headers and libraries, BaseTools, OvmfPkg's DSC and FDF.
"""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import time

PACKAGE = "edk2"
# The binary package whose source is the tree: the OVMF the tests boot.
OVMF_PACKAGE = "ovmf"
TOOLCHAIN = "GCC5"
ARCH = "X64"
# Debian's trees the tests build in, by release: the suite their source
# package comes from and the newest toolchain tag each has (GCC from
# edk2-stable202405 on; GCC5, deprecated since, is gone in 202605).
RELEASES = {"debian12": ("bookworm", "GCC5"), "debian13": ("trixie", "GCC")}


class Unreachable(Exception):
    """The package registry cannot be reached and nothing is cached."""


class BuildFailed(Exception):
    """An EDK II build failed; the message holds its first errors and the
    log's path."""


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "processor-smbios-dxe")


def _run(arguments, cwd=None, env=None):
    return subprocess.run(arguments, cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive", **(env or {})))


def installed_version():
    """The source version of the installed OVMF, or None."""
    found = _run(["dpkg-query", "-W", "-f=${source:Version}", OVMF_PACKAGE])
    return found.stdout.strip() if found.returncode == 0 and found.stdout.strip() else None


# The system's Debian lists: deb822 .sources files, or one-line lists.
SYSTEM_LISTS = ("/etc/apt/sources.list.d/*.sources", "/etc/apt/sources.list", "/etc/apt/sources.list.d/*.list")


def source_lists(paths=None):
    """The system's Debian package lists as source lists: each deb822 stanza
    or one-line entry of type deb, its type set to deb-src. Returns the text
    of a .sources file and of a .list file (either may be empty)."""
    stanzas, lines = [], []
    for pattern in paths or SYSTEM_LISTS:
        for path in sorted(glob.glob(pattern)):
            with open(path) as text:
                content = text.read()
            if path.endswith(".sources"):
                for stanza in re.split(r"\n\s*\n", content):
                    fields = [line for line in stanza.splitlines() if line.strip() and not line.startswith("#")]
                    types = [line for line in fields if line.lower().startswith("types:")]
                    if not types or "deb" not in types[0].split(":", 1)[1].split():
                        continue
                    if any(line.lower().startswith("enabled:") and "no" in line.lower() for line in fields):
                        continue
                    stanzas.append("\n".join("Types: deb-src" if line in types else line for line in fields))
            else:
                for line in content.splitlines():
                    if re.match(r"\s*deb\s", line):
                        lines.append(re.sub(r"^\s*deb\s", "deb-src ", line))
    return "\n\n".join(stanzas) + ("\n" if stanzas else ""), "\n".join(lines) + ("\n" if lines else "")


def system_codename(path="/etc/os-release"):
    try:
        with open(path) as text:
            found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", text.read(), re.M)
    except OSError:
        return None
    return found[1] if found else None


def with_suite(text, system, codename):
    """A list's text with the system's suites (bookworm, bookworm-updates,
    bookworm-security) named for another release's."""
    if not system or system == codename:
        return text
    return re.sub(rf"(?<![\w.-]){re.escape(system)}(?=-[a-z]+\b|\s|$)", codename, text, flags=re.M)


class PrivateApt:
    """apt-get with its lists, caches and sources in folder: the system's
    apt configuration and lists are never touched."""

    def __init__(self, folder, codename=None):
        self.folder = folder
        etc = os.path.join(folder, "etc")
        for sub in ("etc/sources.list.d", "lists/partial", "cache/archives/partial"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        system = system_codename()
        sources, one_line = (with_suite(text, system, codename or system) for text in source_lists())
        if not sources and not one_line:
            raise RuntimeError("no Debian package list under /etc/apt to derive a source list from")
        with open(os.path.join(etc, "sources.list.d", "debian-src.sources"), "w") as out:
            out.write(sources)
        with open(os.path.join(etc, "sources.list"), "w") as out:
            out.write(one_line)
        self.options = [
            "-o", f"Dir::Etc::SourceList={etc}/sources.list",
            "-o", f"Dir::Etc::SourceParts={etc}/sources.list.d",
            "-o", f"Dir::State::Lists={folder}/lists",
            "-o", f"Dir::Cache={folder}/cache",
            "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
            # The fetch runs in a folder of the caller's; apt's sandbox user
            # could not write there.
            "-o", "APT::Sandbox::User=" + ("root" if os.geteuid() == 0 else os.environ.get("USER", "")),
        ]

    def get(self, *arguments, cwd=None):
        return _run(["apt-get", *self.options, *arguments], cwd=cwd)

    def update(self):
        result = self.get("update", "-qq")
        text = result.stdout + result.stderr
        if result.returncode != 0 or re.search(r"^(W|E): (Failed to fetch|Some index files failed)", text, re.M):
            raise Unreachable(f"apt-get update (deb-src) failed: {_last_line(text)}")

    def source_versions(self):
        """The versions of the source package the lists offer, newest first."""
        shown = _run(["apt-cache", *self.options, "showsrc", PACKAGE])
        return [line.split(":", 1)[1].strip() for line in shown.stdout.splitlines()
                if line.startswith("Version:") and shown.returncode == 0]


def _last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "no output"


def tree_path(version):
    return os.path.join(cache_root(), f"edk2-{version}")


def tree(log=print, release=None):
    """The cached tree of a Debian release's edk2 source package (RELEASES;
    by default the system's own), fetched and its BaseTools built when not
    cached: on the system's release, the installed OVMF's source version
    (the newest offered where no OVMF is installed); on another, the newest
    its suite offers, through a source list derived from the system's with
    the suite renamed. One process at a time fetches a release; the tree
    appears by one rename, complete. Returns (path, times) where times holds
    the seconds the fetch and the BaseTools build took (empty when cached).
    Raises Unreachable when the registry cannot be reached and nothing is
    cached."""
    root = cache_root()
    os.makedirs(root, exist_ok=True)
    system = system_codename()
    codename = RELEASES[release][0] if release else system
    own = codename == system or not system
    # The system's release keeps the state it always had; another's has its own.
    state = "apt" if own else f"apt-{codename}"
    version = installed_version() if own else None
    if version is None:
        version = _cached_version(root, state)
    if version and os.path.exists(os.path.join(tree_path(version), ".complete")):
        return tree_path(version), {}
    with open(os.path.join(root, "edk2.lock" if own else f"edk2-{codename}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if version and os.path.exists(os.path.join(tree_path(version), ".complete")):
            return tree_path(version), {}
        times = {}
        started = time.monotonic()
        apt = PrivateApt(os.path.join(root, state), codename)
        apt.update()
        offered = apt.source_versions()
        if not offered:
            raise RuntimeError(f"the registry offers no source package {PACKAGE}")
        if version is None:
            version = sorted(offered, key=_version_key)[-1]
        elif version not in offered:
            raise RuntimeError(f"the registry offers {PACKAGE} {', '.join(offered)}, not {version} (the installed "
                               f"{OVMF_PACKAGE}'s)")
        final = tree_path(version)
        if os.path.exists(os.path.join(final, ".complete")):
            _remember_version(root, state, version)
            return final, {}
        # Under the lock, a download folder of this state is what a run that
        # was stopped left behind.
        for stale in glob.glob(os.path.join(root, f"download-{state}-*")):
            shutil.rmtree(stale, ignore_errors=True)
        download = os.path.join(root, f"download-{state}-{os.getpid()}")
        # dpkg-source leaves the upstream tarball beside the tree it unpacks:
        # both go in the download folder, which goes once the tree is in place.
        unpacked = os.path.join(download, f"edk2-{version}")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        try:
            log(f"edk2: fetching the {PACKAGE} {version} source package ({codename})")
            fetched = apt.get("source", "--download-only", "-qq", f"{PACKAGE}={version}", cwd=download)
            dscs = glob.glob(os.path.join(download, "*.dsc"))
            if fetched.returncode != 0 or len(dscs) != 1:
                raise Unreachable(f"apt-get source {PACKAGE}={version}: {_last_line(fetched.stdout + fetched.stderr)}")
            unpack = _run(["dpkg-source", "--no-check", "-x", dscs[0], unpacked])
            if unpack.returncode != 0:
                raise RuntimeError(f"dpkg-source -x {dscs[0]}: {_last_line(unpack.stdout + unpack.stderr)}")
            times["fetch"] = time.monotonic() - started
            started = time.monotonic()
            log("edk2: building BaseTools' C tools (make -C BaseTools/Source/C)")
            build_base_tools(unpacked)
            times["basetools"] = time.monotonic() - started
            open(os.path.join(unpacked, ".complete"), "w").close()
            shutil.rmtree(final, ignore_errors=True)
            os.rename(unpacked, final)
            _remember_version(root, state, version)
        finally:
            shutil.rmtree(download, ignore_errors=True)
        return final, times


def _cached_version(root, state):
    # The version a release's last fetch took, so that a cached tree needs
    # no registry.
    try:
        with open(os.path.join(root, state, "version")) as text:
            return text.read().strip() or None
    except OSError:
        return None


def _remember_version(root, state, version):
    os.makedirs(os.path.join(root, state), exist_ok=True)
    with open(os.path.join(root, state, "version"), "w") as out:
        out.write(version + "\n")


def build_base_tools(tree_root):
    jobs = str(min(6, os.cpu_count() or 1))
    made = _run(["make", "-j" + jobs, "-C", os.path.join(tree_root, "BaseTools", "Source", "C")])
    if made.returncode != 0:
        raise RuntimeError("make -C BaseTools/Source/C failed:\n" + first_errors(made.stdout + made.stderr))


def given_tree(path, log=print):
    """A tree of the user's (EDK2_TREE): its BaseTools' C tools built in it
    when they are not. Returns (path, times) as tree() does."""
    if not os.path.isfile(os.path.join(path, "MdePkg", "MdePkg.dec")):
        raise RuntimeError(f"{path}: no MdePkg/MdePkg.dec, not an edk2 tree")
    if os.access(tool(path, "GenFw"), os.X_OK):
        return path, {}
    started = time.monotonic()
    log(f"edk2: building BaseTools' C tools in {path}")
    build_base_tools(path)
    return path, {"basetools": time.monotonic() - started}


def _version_key(version):
    # Enough of Debian's ordering for the versions of one package.
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def tool(tree_root, name):
    return os.path.join(tree_root, "BaseTools", "Source", "C", "bin", name)


ERROR_LINE = re.compile(r"(error|Error|ERROR)\b|: error:|undefined reference|No such file|\bF\d{3}\b|Traceback")


def _short(line, width=240):
    return line if len(line) <= width else line[:width] + " [...]"


def first_errors(text, count=12):
    """The first lines of a log that say what went wrong, each with the line
    before it when that is no echoed command (a compiler's command line runs
    to kilobytes); the log's last lines when no line looks like an error."""
    lines = text.splitlines()
    picked = []
    for index, line in enumerate(lines):
        # An echoed command names -Werror and its sources' error paths.
        if ERROR_LINE.search(line) and not line.lstrip().startswith('"'):
            before = lines[index - 1] if index else ""
            for shown in ((before,) if before and not before.lstrip().startswith('"') else ()) + (line,):
                if _short(shown) not in picked:
                    picked.append(_short(shown))
            if len(picked) >= count:
                break
    return "\n".join(picked[:count] or [_short(line) for line in lines[-count:]])


def environment(tree_root, workspace, packages_path):
    """The variables build.py reads (what edksetup.sh would set), with
    Conf/ in the workspace so the cached tree is never written."""
    conf = os.path.join(workspace, "Conf")
    os.makedirs(conf, exist_ok=True)
    templates = os.path.join(tree_root, "BaseTools", "Conf")
    for name in ("target", "tools_def", "build_rule"):
        target = os.path.join(conf, f"{name}.txt")
        if not os.path.exists(target):
            shutil.copyfile(os.path.join(templates, f"{name}.template"), target)
    base_tools = os.path.join(tree_root, "BaseTools")
    return {
        "WORKSPACE": workspace,
        "PACKAGES_PATH": os.pathsep.join([*packages_path, tree_root]),
        "EDK_TOOLS_PATH": base_tools,
        "BASE_TOOLS_PATH": base_tools,
        "EDK_TOOLS_BIN": os.path.join(base_tools, "Source", "C", "bin"),
        "CONF_PATH": conf,
        "PYTHON_COMMAND": "python3",
        "PYTHONPATH": os.path.join(base_tools, "Source", "Python"),
        "PYTHONDONTWRITEBYTECODE": "1",
        "PATH": os.pathsep.join([os.path.join(base_tools, "BinWrappers", "PosixLike"), os.environ.get("PATH", "")]),
    }


def build(tree_root, workspace, packages_path, platform, target, log_path, defines=(), jobs=6, extra=(),
          toolchain=TOOLCHAIN):
    """build.py -p PLATFORM -a X64 -t TOOLCHAIN -b TARGET in workspace.
    Returns the seconds it took; raises BuildFailed with the log's first
    errors."""
    env = environment(tree_root, workspace, packages_path)
    command = ["build", "-p", platform, "-a", ARCH, "-t", toolchain, "-b", target, "-n", str(jobs),
               *(f"-D{define}" for define in defines), *extra]
    started = time.monotonic()
    with open(log_path, "w") as log:
        result = subprocess.run(command, cwd=workspace, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **env))
    seconds = time.monotonic() - started
    if result.returncode != 0:
        with open(log_path, errors="replace") as log:
            raise BuildFailed(f"{' '.join(command)} failed after {seconds:.0f}s; its first errors:\n"
                              f"{first_errors(log.read())}\nthe whole log: {log_path}")
    return seconds
