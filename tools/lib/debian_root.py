# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The project as a new user of another Debian release meets it: a fresh root
of that release made by mmdebstrap from the system's Debian mirror with the
suite changed, the project cloned into it, and the README's commands run in
it as root, in a chroot with /proc, /sys and /dev mounted. Python 3 standard
library only; needs root and mmdebstrap.

    debian_root.py --release 13 --repo DIR --work DIR

The base root (mmdebstrap's tarball) is cached in
~/.cache/processor-smbios-dxe/debian-RELEASE/, with the root's downloaded
packages and its own cache (the edk2 tree it fetches), so that a second run
downloads little; the root itself is unpacked afresh in WORK each run.
Exit status 0 when every command exited 0 and tools/test skipped nothing.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import edk2  # noqa: E402

SUITES = {"12": "bookworm", "13": "trixie"}
# What the root holds beyond mmdebstrap's apt variant: git to clone the
# project with, and the certificates an https remote needs. The README's
# commands install the rest.
INCLUDE = ("git", "ca-certificates")
# The README's two commands, and the VM boot a user of the release tries.
COMMANDS = ("tools/run", "tools/run --vm --linux --cpu Skylake-Client --smp 4,sockets=1,cores=2,threads=2",
            "tools/test")
PROJECT = "/root/ProcessorSmbiosDxe"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def mirror(paths=None):
    """The system's Debian mirror: the first URI of a deb entry in the lists
    under /etc/apt for a release's own suite (not -security, -updates or
    -backports)."""
    stanzas, one_line = edk2.source_lists(paths)
    for stanza in stanzas.split("\n\n"):
        fields = dict(line.split(":", 1) for line in stanza.splitlines() if ":" in line)
        fields = {name.strip().lower(): value.split() for name, value in fields.items()}
        if any("-" not in suite for suite in fields.get("suites", [])) and fields.get("uris"):
            return fields["uris"][0]
    for line in one_line.splitlines():
        words = re.sub(r"\[[^]]*\]", " ", line).split()
        if len(words) >= 3 and "-" not in words[2]:
            return words[1]
    raise RuntimeError("no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d")


def cache_folder(release):
    return os.path.join(edk2.cache_root(), f"debian-{release}")


def base_root(release, say):
    """The cached tarball of a fresh root of the release, made first if
    missing. Returns its path and the seconds its creation took (0 when it
    was cached)."""
    folder = cache_folder(release)
    os.makedirs(folder, exist_ok=True)
    tarball = os.path.join(folder, "root.tar")
    if os.path.exists(tarball):
        say(f"== the Debian {release} root from the cache: {tarball} (remove it for a new one)")
        return tarball, 0
    source = mirror()
    say(f"== making a Debian {release} root with mmdebstrap: {SUITES[release]} from {source}")
    started = time.monotonic()
    partial = os.path.join(folder, "root.partial.tar")
    made = subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--format=tar", "--include=" + ",".join(INCLUDE),
                           SUITES[release], partial, source], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"mmdebstrap failed: {(made.stderr or made.stdout).strip()[-2000:]}")
    os.replace(partial, tarball)
    return tarball, time.monotonic() - started


def mounts_under(folder):
    """The mount points at or below folder, deepest first."""
    folder = os.path.realpath(folder)
    found = []
    with open("/proc/self/mountinfo") as table:
        for line in table:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == folder or point.startswith(folder + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def processes_in(root):
    """The processes whose root is folder root (left running by a command)."""
    root = os.path.realpath(root)
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/root") == root:
                    found.append(int(name))
            except OSError:
                pass
    return found


def release_root(root):
    """Ends what still runs in the root and unmounts everything below it;
    raises if anything stays mounted, so that the root is never removed with
    the system's /dev or /sys inside it."""
    for pid in processes_in(root):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for point in mounts_under(root):
        if subprocess.run(["umount", "-R", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-R", "-l", point], capture_output=True)
    left = mounts_under(root)
    if left:
        raise RuntimeError(f"still mounted in the root: {', '.join(left)}")


def bind(source, target, *options):
    os.makedirs(target, exist_ok=True)
    subprocess.run(["mount", *options, source, target], check=True)


def enter(root, release):
    """Mounts what the commands need: /proc, /sys and /dev from the system
    (the mounts stay private to the root), and the release's package and
    home caches, so that a second run downloads and builds little."""
    bind("proc", os.path.join(root, "proc"), "-t", "proc")
    for name in ("sys", "dev"):
        bind(f"/{name}", os.path.join(root, name), "--rbind")
        subprocess.run(["mount", "--make-rslave", os.path.join(root, name)], check=True)
    for cached, inside in (("apt-archives", "var/cache/apt/archives"), ("root-cache", "root/.cache")):
        source = os.path.join(cache_folder(release), cached)
        os.makedirs(source, exist_ok=True)
        bind(source, os.path.join(root, inside), "--bind")
    shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    # apt keeps what it downloads (the cache above), as it does by default
    # outside a container.
    os.makedirs(os.path.join(root, "etc", "apt", "apt.conf.d"), exist_ok=True)
    with open(os.path.join(root, "etc", "apt", "apt.conf.d", "90keep-archives"), "w") as out:
        out.write('Binary::apt::APT::Keep-Downloaded-Packages "true";\nAPT::Keep-Downloaded-Packages "true";\n')


def run_inside(root, command, log):
    """command in the project's clone in the root, as root, its lines shown
    and kept in log. Returns its exit status and output."""
    print(f"== in the Debian root: {command}", flush=True)
    shell = subprocess.Popen(["chroot", root, "/usr/bin/env", "-i", "HOME=/root", f"PATH={PATH}", "LANG=C.UTF-8",
                              "TERM=dumb", "/bin/bash", "-c", f"cd {PROJECT} && {command}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace")
    lines = []
    for line in shell.stdout:
        sys.stdout.write("  " + line)
        sys.stdout.flush()
        log.write(line)
        lines.append(line)
    return shell.wait(), "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--release", required=True, choices=sorted(SUITES))
    parser.add_argument("--repo", required=True, help="the repository to clone (its HEAD)")
    parser.add_argument("--work", required=True, help="where the root is unpacked, afresh")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("debian_root.py: a chroot needs root", file=sys.stderr)
        return 2
    # A stop (SIGTERM, as ctest or CI send it) unwinds through the unmounting.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    say = lambda line: print(line, flush=True)  # noqa: E731
    tarball, made_in = base_root(args.release, say)
    root = os.path.join(os.path.abspath(args.work), "root")
    os.makedirs(args.work, exist_ok=True)
    release_root(root)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    started = time.monotonic()
    subprocess.run(["tar", "-xf", tarball, "-C", root], check=True)
    head = subprocess.run(["git", "-C", args.repo, "log", "-1", "--format=%h %s"], capture_output=True,
                          text=True).stdout.strip()
    say(f"== cloning the project into the root: {head}")
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", os.path.abspath(args.repo),
                    root + PROJECT], check=True)
    times, failures = [], []
    log_path = os.path.join(args.work, "commands.log")
    try:
        enter(root, args.release)
        with open(log_path, "w") as log:
            for command in COMMANDS:
                begun = time.monotonic()
                status, said = run_inside(root, command, log)
                times.append(f"{command.split(' --')[0]}{' --vm' if '--vm' in command else ''} "
                             f"{time.monotonic() - begun:.0f} s")
                counted = re.findall(r"^tools/test: \d+ passed, \d+ failed(, (\d+) skipped)?$", said, re.M)
                if status != 0:
                    failures.append(f"{command}: exit status {status}")
                elif command == "tools/test" and counted and counted[-1][1]:
                    failures.append(f"tools/test skipped {counted[-1][1]} tests")
    finally:
        release_root(root)
    made = f"root made in {made_in:.0f} s" if made_in else "root from the cache"
    say(f"== Debian {args.release}: {made}; unpacked, cloned and run in {time.monotonic() - started:.0f} s "
        f"({', '.join(times)}); log: {log_path}")
    for failure in failures:
        say(f"== Debian {args.release}: {failure}")
    say(f"debian-{args.release}: {len(COMMANDS) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
