#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# tools/deps.sh and the commands that use it, against a fake dpkg-query, id,
# apt-get and sudo that record what they were asked: packages missing are
# installed with apt-get as root and with sudo apt-get otherwise, with the
# lines of what is set up; not root and with no sudo, the missing packages
# are named and nothing runs, and so they are on a release it does not know
# (its package names may differ). tools/preview, tools/sign and tools/flash all
# install the one list (gnu-efi, python3, openssl and OVMF among it). And the
# usage errors of tools/sign, tools/fuzz and tools/flash: exit status 2 and a
# line that says what is wrong.
#
#   commands_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

fakes=$work/bin
mkdir "$fakes"
cat >"$fakes/dpkg-query" <<'FAKE'
#!/bin/bash
for arg in "$@"; do
  case $arg in -*) continue ;; esac
  [[ " $FAKE_MISSING " == *" $arg "* ]] || echo "$arg install ok installed"
done
FAKE
cat >"$fakes/id" <<'FAKE'
#!/bin/bash
echo "$FAKE_UID"
FAKE
cat >"$fakes/apt-get" <<'FAKE'
#!/bin/bash
echo "${FAKE_AS:-root} apt-get $*" >>"$FAKE_LOG"
[ "$1" = install ] || exit 0
echo "Reading package lists..."
echo "Need to get 1,234 kB of archives."
for arg in "$@"; do
  case $arg in -*|install) continue ;; esac
  echo "Get:1 http://deb.debian.org/debian bookworm/main amd64 $arg amd64 1.0-1 [10 kB]"
  [ "${FAKE_APT_STATUS:-0}" = 0 ] && echo "Setting up $arg (1.0-1) ..."
done
[ "${FAKE_APT_STATUS:-0}" = 0 ] || echo "E: Unable to fetch some archives"
exit "${FAKE_APT_STATUS:-0}"
FAKE
cat >"$fakes/sudo" <<'FAKE'
#!/bin/bash
FAKE_AS=sudo exec "$@"
FAKE
chmod +x "$fakes"/*
# The same without sudo, on a PATH of nothing else.
mkdir "$work/nosudo"
cp "$fakes/dpkg-query" "$fakes/id" "$fakes/apt-get" "$work/nosudo/"
export FAKE_LOG=$work/apt.log

deps() { /bin/bash -c '. "$1/tools/deps.sh" && require_packages' deps "$source_dir"; }
calls() { cat "$FAKE_LOG" 2>/dev/null || true; }

# As root: apt-get itself, and the lines of what it sets up.
: >"$FAKE_LOG"
said=$(FAKE_UID=0 FAKE_MISSING="gnu-efi python3" PATH="$fakes:$PATH" deps) || fail "as root: exit status $?: $said"
[ "$(calls)" = "root apt-get update -qq
root apt-get install -y --no-install-recommends python3 gnu-efi" ] || fail "as root, apt-get was asked: $(calls)"
for line in "== installing 2 missing Debian packages with apt-get: python3 gnu-efi" \
            "  Need to get 1,234 kB of archives." "  set up python3 (1.0-1)" "  set up gnu-efi (1.0-1)"; do
  grep -qxF -- "$line" <<<"$said" || fail "as root, no line '$line' in: $said"
done

# Not root, with sudo: sudo apt-get.
: >"$FAKE_LOG"
said=$(FAKE_UID=1000 FAKE_MISSING="gnu-efi" PATH="$fakes:$PATH" deps) || fail "with sudo: exit status $?: $said"
[ "$(calls)" = "sudo apt-get update -qq
sudo apt-get install -y --no-install-recommends gnu-efi" ] || fail "with sudo, apt-get was asked: $(calls)"
grep -qxF "== installing 1 missing Debian packages with sudo apt-get: gnu-efi" <<<"$said" ||
  fail "with sudo it said: $said"

# Not root, no sudo: what to install, and nothing run.
: >"$FAKE_LOG"
if said=$(FAKE_UID=1000 FAKE_MISSING="gnu-efi python3" PATH="$work/nosudo" deps); then
  fail "with no sudo, require_packages succeeded: $said"
fi
[ "$said" = "== missing Debian packages: python3 gnu-efi
== not root, and no sudo to install them: as root, run apt-get install python3 gnu-efi" ] ||
  fail "with no sudo it said: $said"
[ -z "$(calls)" ] || fail "with no sudo, apt-get was run: $(calls)"

# apt-get failing: its words, and status 1.
if said=$(FAKE_UID=0 FAKE_MISSING="ovmf" FAKE_APT_STATUS=100 PATH="$fakes:$PATH" deps); then
  fail "a failing apt-get was taken for success: $said"
fi
grep -qxF "E: Unable to fetch some archives" <<<"$said" || fail "apt-get's error is not shown: $said"
[ "$(tail -n 1 <<<"$said")" = "== apt-get could not install: ovmf" ] || fail "a failing apt-get: $said"

# A release whose names the list may not match: one line of what to install,
# and nothing run; with nothing missing, no word.
printf 'ID=ubuntu\nVERSION_ID="24.04"\n' >"$work/os-release"
: >"$FAKE_LOG"
if said=$(DEPS_OS_RELEASE=$work/os-release FAKE_UID=0 FAKE_MISSING="clang lld" PATH="$fakes:$PATH" deps); then
  fail "on another release, require_packages succeeded: $said"
fi
[ "$said" = "== tools/deps.sh knows the package names of Debian 12 and 13, not of ubuntu 24.04: install these or their like (clang with lld-link and its runtime): clang lld" ] ||
  fail "on another release it said: $said"
[ -z "$(calls)" ] || fail "on another release, apt-get was run: $(calls)"
said=$(DEPS_OS_RELEASE=$work/os-release FAKE_UID=0 FAKE_MISSING="" PATH="$fakes:$PATH" deps) ||
  fail "on another release with nothing missing: exit status $?: $said"

# Nothing missing: no word, nothing run.
: >"$FAKE_LOG"
said=$(FAKE_UID=1000 FAKE_MISSING="" PATH="$work/nosudo" deps) || fail "nothing missing: exit status $?"
[ -z "$said$(calls)" ] || fail "with nothing missing: '$said', apt-get asked: $(calls)"

# Each command installs the whole list, not a part of it; the install fails
# here, so none of them goes further.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=commands-test -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'MZ' >"$work/image.efi"
printf 'block' >"$work/block.bin"
missing="python3 ovmf openssl gnu-efi"
for command in "tools/preview $work/block.bin" "tools/sign $work/key.pem $work/cert.pem $work/image.efi" \
               "tools/flash --out $work/out.fd"; do
  : >"$FAKE_LOG"
  # shellcheck disable=SC2086
  if said=$(FAKE_UID=1000 FAKE_MISSING="$missing" FAKE_APT_STATUS=100 PATH="$fakes:$PATH" \
              "$source_dir"/$command 2>&1); then
    fail "$command went on without its packages: $said"
  fi
  grep -qxF "sudo apt-get install -y --no-install-recommends $missing" "$FAKE_LOG" ||
    fail "$command asked apt-get for: $(calls)"
done
[ ! -e "$work/out.fd" ] || fail "tools/flash wrote its output without its packages"

# Usage errors: status 2 and what is wrong, before anything is installed or
# built.
while IFS='|' read -r command expected; do
  : >"$FAKE_LOG"
  status=0
  # shellcheck disable=SC2086
  said=$(FAKE_UID=0 FAKE_MISSING="$missing" PATH="$fakes:$PATH" "$source_dir"/$command 2>&1) || status=$?
  [ "$status" = 2 ] || fail "$command: exit status $status: $said"
  [ "$(head -n 1 <<<"$said")" = "$expected" ] || fail "$command said: $said"
  [ -z "$(calls)" ] || fail "$command ran apt-get: $(calls)"
done <<CASES
tools/sign $work/key.pem|tools/sign: CERT is missing: give the PEM certificate of $work/key.pem after it (tools/sign [--resign] KEY CERT [IMAGE] [OUT])
tools/sign|tools/sign: KEY and CERT are missing: tools/sign [--resign] KEY CERT [IMAGE] [OUT]
tools/sign --sign|tools/sign: no option --sign: tools/sign [--resign] KEY CERT [IMAGE] [OUT]
tools/fuzz 0|tools/fuzz: SECONDS is a whole number of seconds, at least 1, not '0'
tools/fuzz 60 zero|tools/fuzz: WORKERS is a whole number of workers, at least 1, not 'zero'
tools/flash --secure|tools/flash: unrecognized arguments: --secure
tools/flash --secure-boot --base $work/image.efi|tools/flash: --secure-boot starts from OVMF's Secure Boot build; it goes without --base
tools/flash --vm $work/image.efi|tools/flash: --vm names its files itself
tools/test -j x|tools/test: -j and --cpus take a number of CPUs from 1, not 'x'
tools/test --cpus|tools/test: --cpus needs a number of CPUs
CASES

# tools/test -j N: N build jobs and N tests at a time in both stages, the
# sanitizer stage kept; what follows goes to ctest and leaves it out. Run in a
# copy of the tree with a cmake and ctest that record what they are asked.
mkdir -p "$work/tree/tools"
cp "$source_dir/tools/test" "$source_dir/tools/deps.sh" "$work/tree/tools/"
cat >"$fakes/cmake" <<'FAKE'
#!/bin/bash
echo "cmake $*" >>"$FAKE_LOG"
FAKE
cat >"$fakes/ctest" <<'FAKE'
#!/bin/bash
echo "ctest $*" >>"$FAKE_LOG"
echo "100% tests passed, 0 tests failed out of 1"
FAKE
chmod +x "$fakes/cmake" "$fakes/ctest"
while IFS='|' read -r arguments expected; do
  : >"$FAKE_LOG"
  # shellcheck disable=SC2086
  said=$(FAKE_UID=0 FAKE_MISSING="" PATH="$fakes:$PATH" "$work/tree/tools/test" $arguments 2>&1) ||
    fail "tools/test $arguments: exit status $?: $said"
  asked=$(grep -e '--build\|^ctest' "$FAKE_LOG" | sed 's/ --output-on-failure//; s/ -LE .*//' | tr '\n' ';')
  [ "$asked" = "$expected" ] || fail "tools/test $arguments asked: $asked"
done <<CASES
-j 3|cmake --build build -j3;ctest --test-dir build -j3;cmake --build build-sanitize -j3;ctest --test-dir build-sanitize -j3;
--cpus=2|cmake --build build -j2;ctest --test-dir build -j2;cmake --build build-sanitize -j2;ctest --test-dir build-sanitize -j2;
-j5 -L ^docs$|cmake --build build -j5;ctest --test-dir build -j5 -L ^docs$;
CASES
echo passed
